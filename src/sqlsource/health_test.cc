/*
 * Tests the SQL data source around its connections: health checks, retries, pool lifetime,
 * resource routes, metric labels and the large-response warning. An in-memory driver stands in for
 * the database. It counts connects, pings and closes, and can be told to fail, so the tests read
 * connection behaviour from those counters. Metrics are read back from the process-wide registry
 * and log lines from a capture that is installed just around the call under test.
 */
#include <gtest/gtest.h>

#include "core/error_source.h"
#include "sdk/metrics/registry.h"
#include "sqlsource/connector.h"
#include "sqlsource/datasource.h"
#include "sqlsource/errors.h"
#include "sqlsource/metrics.h"
#include "sqlsource/testing/test_util.h"

namespace vt::sqlsource {
namespace {

using namespace vt::sqltesting;
using testutil::LogCapture;
using testutil::MemDriver;

// The blank in the default name matters: the metrics label becomes "health_ds", which is what
// DurationCount is asked for.
backend::DataSourceInstanceSettings Settings(std::string name = "health ds") {
  backend::DataSourceInstanceSettings s;
  s.UID = "h1";
  s.Name = std::move(name);
  s.Type = "test-sql";
  return s;
}

// Count of observations on the duration histogram with these labels.
double DurationCount(const std::string& name, const std::string& source,
                     const std::string& endpoint, const std::string& status) {
  // The registry is shared by the whole process and its counts only grow, so callers compare
  // running totals and filter by data source name. A series that was never observed reads as 0.
  for (const auto& fam : metrics::Registry::Default().Gather()) {
    if (fam.name != "plugins_plugin_request_duration_seconds") continue;
    for (const auto& s : fam.samples) {
      // A histogram is gathered as several samples per label set; the one with this suffix holds
      // the number of observations.
      if (s.suffix != "_count") continue;
      std::map<std::string, std::string> l(s.labels.begin(), s.labels.end());
      if (l["datasource_name"] == name && l["source"] == source && l["endpoint"] == endpoint &&
          l["status"] == status) {
        return s.value;
      }
    }
  }
  return 0;
}

// Keeps the last response sent, so a test can inspect it after the call.
class Recorder : public backend::CallResourceResponseSender {
 public:
  Error Send(const backend::CallResourceResponse& r) override {
    resp = r;
    return nullptr;
  }
  backend::CallResourceResponse resp;
};

class FakeSchemas : public Completable {
 public:
  Result<std::vector<std::string>> Schemas(const Context&, const sqlutil::Options&) override {
    return std::vector<std::string>{"public", "sales"};
  }
  // Needs the "schema" option and returns it within the table name, which lets the route test see
  // both that options arrive and how an error is reported.
  Result<std::vector<std::string>> Tables(const Context&, const sqlutil::Options& o) override {
    if (o.count("schema") == 0) return Error::New("schema is required");
    return std::vector<std::string>{o.at("schema") + ".t1"};
  }
  Result<std::vector<std::string>> Columns(const Context&, const sqlutil::Options&) override {
    return std::vector<std::string>{};
  }
};

TEST(HealthTest, CheckHealthOutcomesAndHooks) {
  auto driver = std::make_shared<MemDriver>(
      [](const std::string&, const sqlutil::Args&) { return Answer{}; });
  auto ds = SQLDatasource::New(driver);
  ASSERT_TRUE(ds->NewDatasource(Context(), Settings()).ok());
  // The driver has no failure set and there are no hooks, so this is the plain successful path.
  auto r = ds->CheckHealth(Context(), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Status, backend::HealthStatus::kOk);
  EXPECT_EQ(r->Message, "Data source is working");
  EXPECT_EQ(DurationCount("health_ds", "downstream", "health", "ok"), 1);

  // Connecting still works but the ping fails, and its text reaches the health message unchanged.
  driver->db.set_ping_error(Error::New("connection refused"));
  r = ds->CheckHealth(Context(), {});
  EXPECT_EQ(r->Status, backend::HealthStatus::kError);
  EXPECT_EQ(r->Message, "connection refused");
  EXPECT_EQ(DurationCount("health_ds", "downstream", "health", "error"), 1);

  driver->db.set_ping_error(nullptr);
  int post_calls = 0;
  // A hook result with the ok status neither ends the check nor supplies its message.
  ds->PreCheckHealth = [](const Context&, const backend::CheckHealthRequest&) {
    return std::optional<backend::CheckHealthResult>(
        backend::CheckHealthResult{backend::HealthStatus::kOk, "ignored", ""});
  };
  // Runs only after a successful connection, so the error count below rises from 1 to 2 because of
  // the hook alone.
  ds->PostCheckHealth = [&](const Context&, const backend::CheckHealthRequest&) {
    ++post_calls;
    return std::optional<backend::CheckHealthResult>(
        backend::CheckHealthResult{backend::HealthStatus::kError, "no grants", ""});
  };
  r = ds->CheckHealth(Context(), {});
  EXPECT_EQ(r->Message, "no grants");
  EXPECT_EQ(post_calls, 1);
  EXPECT_EQ(DurationCount("health_ds", "downstream", "health", "error"), 2);
}

// A ping error containing one of the RetryOn texts makes Connect reopen the pool and try again, up
// to the configured number of attempts.
TEST(HealthTest, ConnectWithRetriesReopensAndWarns) {
  auto driver = std::make_shared<MemDriver>(
      [](const std::string&, const sqlutil::Args&) { return Answer{}; });
  driver->settings.Retries = 3;
  driver->settings.RetryOn = {"refused"};
  driver->db.set_ping_error(Error::New("connection refused"));
  auto conn = Connector::New(Context(), driver, Settings(), false);
  ASSERT_TRUE(conn.ok());
  // Installed after the connector is built, so only what Connect logs is captured.
  auto logs = LogCapture::Install();
  Error err = (*conn)->Connect(Context(), {});
  logs->Uninstall();
  EXPECT_EQ(err.Message(), "connection refused");
  EXPECT_TRUE(IsDownstreamError(err));
  EXPECT_EQ(driver->connects, 4);  // bootstrap + three reconnects
  // Creating the connector does not ping; the three pings are the three attempts.
  EXPECT_EQ(driver->db.pings, 3);
  // Three failed attempts give two warnings: the last failure is returned to the caller instead of
  // being announced as another retry.
  EXPECT_EQ(logs->Messages("warn"),
            (std::vector<std::string>{"connect failed: connection refused. Retrying 1 times",
                                      "connect failed: connection refused. Retrying 2 times"}));
  // A ping error that does not match stops at once.
  driver->db.set_ping_error(Error::New("password authentication failed"));
  // This text does not contain "refused", so the ping count rises by just one, from 3 to 4.
  EXPECT_EQ((*conn)->Connect(Context(), {}).Message(), "password authentication failed");
  EXPECT_EQ(driver->db.pings, 4);
}

TEST(HealthTest, ConnectorCacheAndRetryMatching) {
  EXPECT_FALSE(ShouldRetry({}, "anything"));
  EXPECT_TRUE(ShouldRetry({""}, "anything"));
  // The match is case-sensitive.
  EXPECT_FALSE(ShouldRetry({"Closed"}, "connection closed"));

  auto driver = std::make_shared<MemDriver>(
      [](const std::string&, const sqlutil::Args&) { return Answer{}; });
  // The first connect fails, yet creating the connector succeeds: the default entry is cached
  // without a pool and connecting is put off until a query needs it.
  driver->fail_connects = 1;
  auto cache = NewSyncMapCache();
  auto conn = Connector::New(Context(), driver, backend::DataSourceInstanceSettings{}, true,
                             {Connector::WithCache(cache)});
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ((*conn)->default_key(), "-default");
  auto entry = cache->Load("-default");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->DB(), nullptr);  // deferred
  sqlutil::Query q;
  // A query with its own connection arguments gets a separate cache entry, whose key ends in the
  // hash of the argument text instead of "default".
  q.ConnectionArgs = "{}";
  auto got = (*conn)->GetConnectionFromQuery(Context(), q);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->first,
            "-44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");  // sha256("{}")
  // Dispose closes the pools, skipping entries without one.
  cache->Store("empty", CachedConnection());
  (*conn)->Dispose();
  // The entry without a pool adds nothing to the count, and disposal also removes the entries from
  // the cache.
  EXPECT_EQ(driver->db.closes, 2);
  EXPECT_FALSE(cache->Load("-default"));
}

// A pool replaced by a reconnect stays open for the queries still running
// on it and closes when the last of them is done; a pool opened by a query
// after the connector's disposal is not cached and closes with that query.
TEST(HealthTest, ReplacedPoolsCloseWhenTheirLastUserIsDone) {
  auto driver = std::make_shared<MemDriver>([](const std::string&, const sqlutil::Args&) {
    // One row with one int64 column, enough for a query on the replaced pool to succeed.
    return Answer{{ResultSet{
        {Col("n", "INT8", sqlutil::ScanType::Plain(sqlutil::ScanKind::kInt64))}, {{I(1)}}}}};
  });
  driver->settings.Retries = 1;
  auto conn = Connector::New(Context(), driver, Settings(), false);
  ASSERT_TRUE(conn.ok());
  Connector& c = **conn;
  sqlutil::Query q;
  {
    // The returned connection keeps its pool in use. The block ends that use at a known point, so
    // the close can be counted right after it.
    auto running = c.GetConnectionFromQuery(Context(), q);  // a query in flight
    ASSERT_TRUE(running.ok());
    ASSERT_FALSE(c.Connect(Context(), {}));  // the health check reopens the default pool
    // The cache has let go of the old pool, but `running` still holds it.
    EXPECT_EQ(driver->db.closes, 0);
    // Shows that the replaced pool can still serve queries and was not merely left uncounted.
    auto rows = running->second.DB()->QueryContext(Context(), "select 1", {});
    ASSERT_TRUE(rows.ok()) << rows.error().Message();
    (void)(*rows)->Close();
  }
  EXPECT_EQ(driver->db.closes, 1);  // its last user is done

  auto in_flight = c.GetConnectionFromQuery(Context(), q);
  ASSERT_TRUE(in_flight.ok());
  c.Dispose();
  // Disposal closes the cached pool at once even though `in_flight` still refers to it, unlike the
  // replacement above.
  EXPECT_EQ(driver->db.closes, 2);
  {
    // The query retries on a fresh pool after the disposal.
    auto fresh = c.Reconnect(Context(), in_flight->second, q, c.default_key());
    ASSERT_TRUE(fresh.ok());
    // Caching it after the disposal would leave a pool that no later disposal closes, so `fresh`
    // is its only owner.
    EXPECT_FALSE(c.cache().Load(c.default_key()));
    EXPECT_EQ(driver->db.closes, 2);
  }
  // The end of the block released that owner, giving the third close.
  EXPECT_EQ(driver->db.closes, 3);
}

TEST(HealthTest, SchemaRoutes) {
  auto driver = std::make_shared<MemDriver>(
      [](const std::string&, const sqlutil::Args&) { return Answer{}; });
  auto ds = SQLDatasource::New(driver);
  // Must be set before NewDatasource, which registers the routes.
  ds->CustomRoutes["/ping"] = [](backend::httpadapter::ResponseWriter& w,
                                 const backend::httpadapter::Request&) { w.Write("pong"); };
  ASSERT_TRUE(ds->NewDatasource(Context(), Settings()).ok());
  // Each call expects CallResource itself to succeed; failures of a route show only in the status
  // and body of the recorded response.
  auto call = [&](std::string path, std::string body) {
    backend::CallResourceRequest req;
    req.Path = std::move(path);
    req.Body = std::move(body);
    Recorder rec;
    EXPECT_FALSE(ds->CallResource(Context(), req, rec));
    return rec.resp;
  };
  // A path without the leading slash reaches the same route. No Completable is set yet, so the
  // answer is 400.
  auto r = call("schemas", "");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "not implemented");
  EXPECT_EQ(call("/ping", "").Body, "pong");
  EXPECT_EQ(call("/nothing", "").Status, 404);

  // Takes effect without registering the routes again, because the handler looks it up on each
  // request.
  ds->Completable = std::make_shared<FakeSchemas>();
  r = call("/tables", R"({"schema":"public"})");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "[\"public.t1\"]\n");
  EXPECT_EQ(r.Headers["Content-Type"], std::vector<std::string>{"application/json"});
  EXPECT_EQ(call("/schemas", "").Body, "[\"public\",\"sales\"]\n");
  // An empty list is written as an empty JSON array, not as null.
  EXPECT_EQ(call("/columns", "").Body, "[]\n");
  // An empty body yields empty options, so the refusal comes from FakeSchemas.
  r = call("/tables", "");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "schema is required");
  // Refused while the body is decoded, before Tables is called.
  r = call("/tables", R"({"schema":1})");
  EXPECT_EQ(r.Status, 400);
  EXPECT_EQ(r.Body, "invalid value for \"schema\": expected a string, got a number");

  auto bad = SQLDatasource::New(driver);
  bad->CustomRoutes["/columns"] = [](backend::httpadapter::ResponseWriter&,
                                     const backend::httpadapter::Request&) {};
  // The clash of a custom route with a built-in one surfaces here, when the routes are registered,
  // and not at the first request.
  auto created = bad->NewDatasource(Context(), Settings());
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(),
            "unable to redefine /columns, use the Completable interface instead");
  EXPECT_TRUE(IsPluginError(created.error()));
}

TEST(HealthTest, LabelSanitising) {
  auto logs = LogCapture::Install();
  // The leading digit and the parentheses are dropped and both blanks become underscores.
  EXPECT_EQ(NewMetrics("2nd Redshift (prod)", "t", "query").DSName, "nd_Redshift_prod");
  // Both non-ASCII letters take two bytes in UTF-8 and each byte is dropped, leaving "Gr", "e" and
  // "_1".
  EXPECT_EQ(NewMetrics("Größe_1", "t", "query").DSName, "Gre_1");
  EXPECT_EQ(NewMetrics("Ωμέγα", "t", "query").DSName, "");
  logs->Uninstall();
  // Only the third name leaves nothing usable, so it alone logs, once for the reason and once for
  // the consequence.
  EXPECT_EQ(logs->Messages("warn"),
            (std::vector<std::string>{"label name only contains invalid chars: \"Ωμέγα\"",
                                      "Failed to sanitize datasource name for prometheus label"}));
}

TEST(HealthTest, LargeResponseObserver) {
  responseobs::Observation o;
  o.Settings = Settings();
  o.Rows = 999;
  // The zero switches the byte threshold off, so only rows count: 999 stays below the limit and
  // 1000 reaches it.
  responseobs::Thresholds t{0, 1000};
  EXPECT_FALSE(responseobs::Observe(Context(), t, o));
  o.Rows = 1000;
  auto logs = LogCapture::Install();
  EXPECT_TRUE(responseobs::Observe(Context(), t, o));
  logs->Uninstall();
  EXPECT_EQ(logs->Messages("warn"), std::vector<std::string>{"large datasource response"});
  // Now rows are switched off, so the 1000 rows no longer matter.
  EXPECT_FALSE(responseobs::Observe(Context(), responseobs::Thresholds{1, 0}, o));  // bytes are 0
}

}  // namespace
}  // namespace vt::sqlsource
