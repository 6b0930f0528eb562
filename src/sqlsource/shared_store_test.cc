// The SQL data source with a shared store: two instances of one data
// source stand for two plugin processes (each has its own in-process
// single-flight and its own part of the in-process cache), with one real
// redis-server between them.
#include <gtest/gtest.h>

#include <thread>

#include "sdk/backend/context_values.h"
#include "sqlsource/datasource.h"
#include "sqlsource/sharedstore/redis_client.h"
#include "sqlsource/sharedstore/testing/redis_server.h"
#include "sqlsource/testing/test_util.h"

namespace vt::sqlsource {
namespace {

using namespace vt::sqltesting;
using namespace std::chrono_literals;
using sqlutil::ScanKind;
using sqlutil::ScanType;
using testutil::LogCapture;
using testutil::MemDriver;

ResultSet Numbers(int n) {
  ResultSet rs{{Col("n", "INT8", ScanType::Plain(ScanKind::kInt64), false)}, {}};
  for (int i = 0; i < n; ++i) rs.rows.push_back({I(i)});
  return rs;
}

// `sql` is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The time
// range is fixed, which makes repeated calls with the same text ask for exactly the same thing.
backend::DataQuery Panel(std::string sql = "select n from t") {
  backend::DataQuery q;
  q.RefID = "A";
  q.JSON = R"({"rawSql":")" + sql + R"(","format":"table"})";
  q.TimeRange.From = Time::FromUnixNanos(1'000'000'000);
  q.TimeRange.To = Time::FromUnixNanos(2'000'000'000);
  return q;
}

// The store's address travels in the request's host configuration and the org in its plugin
// context, so a test can vary either for each query.
Context WithStore(const std::string& url, int64_t org = 1) {
  Context ctx = backend::WithVantrelConfig(
      Context(), backend::VantrelCfg({{"VT_SQL_RESULT_CACHE_REDIS_URL", url}}));
  backend::PluginContext pc;
  pc.OrgID = org;
  return backend::WithPluginContext(ctx, pc);
}

// One "process" serving one data source.
struct Process {
  // The defaults describe one and the same data source, so two Processes differ only in what a
  // test passes. `updated_ms` stands for the time of the last settings change, and `delay` keeps a
  // statement running long enough for others to meet it.
  Process(const std::string& url, const std::string& json_data, std::string uid = "uid1",
          int64_t updated_ms = 1000, std::chrono::milliseconds delay = 0ms) {
    // `delay` is captured by value because the driver calls this long after the constructor has
    // returned.
    driver = std::make_shared<MemDriver>([delay](const std::string&, const sqlutil::Args&) {
      Answer a{{Numbers(3)}};
      a.delay = delay;
      return a;
    });
    ds = SQLDatasource::New(driver);
    backend::DataSourceInstanceSettings s;
    s.UID = std::move(uid);
    s.Name = "shared";
    s.Type = "vantrel-redshift-datasource";
    s.JSONData = json_data;
    s.Updated = Time::FromUnixNanos(updated_ms * 1'000'000);
    auto r = ds->NewDatasource(WithStore(url), s);
    EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  // Reads the response under "A", the RefID that Panel sets; a query with another RefID would come
  // back empty. A failed call is recorded as a test failure and yields an empty response, so the
  // caller can go on.
  backend::DataResponse Query(const Context& ctx, backend::DataQuery q = Panel(),
                              backend::StringMap headers = {}) {
    backend::QueryDataRequest req;
    req.Queries = {std::move(q)};
    req.Headers = std::move(headers);
    auto r = ds->QueryData(ctx, req);
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)->Responses["A"] : backend::DataResponse{};
  }
  // Counts what reached the driver. Together with the notice it tells an answer that was run from
  // one that was shared or kept.
  int Statements() const { return driver->db.queries; }
  std::shared_ptr<MemDriver> driver;
  std::shared_ptr<SQLDatasource> ds;
};

// The text contains the time to live, so this recognises hits only for data sources set to "60s";
// with another value a hit would look like a miss.
bool HasCacheNotice(const backend::DataResponse& dr) {
  return dr.Frames.size() == 1 && dr.Frames[0]->meta && dr.Frames[0]->meta->notices.size() == 1 &&
         dr.Frames[0]->meta->notices[0].text ==
             "Served from the result cache (answers are kept for 1m0s)";
}

// GoogleTest builds a new fixture for each test, so every test starts its own server.
class SharedStoreDatasourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()); }
  // Overwrites every kept answer with `bytes`.
  void CorruptAnswers(const std::string& bytes) {
    sharedstore::RedisClient admin(*sharedstore::ParseStoreURL(server_.URL()), {});
    auto keys = admin.Command({"KEYS", "vantrel:sql:*:answer"});
    ASSERT_TRUE(keys.ok());
    // Without this check the test could pass with nothing overwritten. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_FALSE(keys->elements.empty());
    for (const auto& k : keys->elements) {
      ASSERT_TRUE(admin.Command({"SET", k.str, bytes, "PX", "60000"}).ok());
    }
  }
  sharedstore::testing::RedisServer server_;
};

TEST_F(SharedStoreDatasourceTest, AnAnswerOfOneProcessIsAHitOnAnother) {
  const std::string ttl = R"({"resultCacheTTL":"60s"})";
  Process p1(server_.URL(), ttl), p2(server_.URL(), ttl);
  const Context ctx = WithStore(server_.URL());
  auto first = p1.Query(ctx);
  ASSERT_FALSE(first.Error);
  EXPECT_FALSE(HasCacheNotice(first));
  auto hit = p2.Query(ctx);
  ASSERT_FALSE(hit.Error);
  ASSERT_EQ(hit.Frames.size(), 1u);
  EXPECT_EQ(hit.Frames[0]->Rows(), 3u);
  EXPECT_EQ(hit.Frames[0]->ref_id, "A");
  EXPECT_TRUE(HasCacheNotice(hit));
  // One statement for two queries: p1 ran it and p2 was served from the store.
  EXPECT_EQ(p1.Statements() + p2.Statements(), 1);
  // The store's answer is now in p2's own cache, in front of the store.
  server_.Stop();
  // With the server down, only p2's own memory can supply this hit.
  EXPECT_TRUE(HasCacheNotice(p2.Query(ctx)));
  EXPECT_EQ(p2.Statements(), 0);
  ASSERT_FALSE(server_.Start());

  // Another org, another data source, changed settings: their own answers.
  Process other_uid(server_.URL(), ttl, "uid2"), newer(server_.URL(), ttl, "uid1", 2000);
  // p3 has the same settings as p1, so the org in its request is the only thing that sets its
  // answer apart.
  Process p3(server_.URL(), ttl);
  EXPECT_FALSE(HasCacheNotice(p3.Query(WithStore(server_.URL(), 2))));
  EXPECT_FALSE(HasCacheNotice(other_uid.Query(ctx)));
  EXPECT_FALSE(HasCacheNotice(newer.Query(ctx)));
  EXPECT_EQ(p3.Statements() + other_uid.Statements() + newer.Statements(), 3);
  // Alerting and HAR capture never read the store's cache.
  Process p4(server_.URL(), ttl);
  // p3 has just stored an answer for org 2, so these requests would find one if they looked. That
  // both run shows that the headers alone keep them away.
  EXPECT_FALSE(
      HasCacheNotice(p4.Query(WithStore(server_.URL(), 2), Panel(), {{"FromAlert", "true"}})));
  EXPECT_FALSE(HasCacheNotice(
      p4.Query(WithStore(server_.URL(), 2), Panel(), {{"X-Vantrel-HAR-Capture", "true"}})));
  EXPECT_EQ(p4.Statements(), 2);
}

TEST_F(SharedStoreDatasourceTest, ACorruptedEntryIsAMiss) {
  const std::string ttl = R"({"resultCacheTTL":"60s"})";
  Process p1(server_.URL(), ttl), p2(server_.URL(), ttl), p3(server_.URL(), ttl);
  const Context ctx = WithStore(server_.URL());
  ASSERT_FALSE(p1.Query(ctx).Error);
  CorruptAnswers("not an answer at all");
  // This has to be a second process: p1 still holds the good answer in its own memory and would
  // not need the store.
  auto second = p2.Query(ctx);
  ASSERT_FALSE(second.Error);
  EXPECT_FALSE(HasCacheNotice(second));
  EXPECT_EQ(p2.Statements(), 1);
  // Its run replaced the entry: a third process hits again.
  EXPECT_TRUE(HasCacheNotice(p3.Query(ctx)));
  EXPECT_EQ(p3.Statements(), 0);
}

TEST_F(SharedStoreDatasourceTest, ViewersOnTwoProcessesShareOneStatementWithoutACache) {
  // The 300ms delay holds the first statement in flight while the other viewers arrive. With "{}"
  // there is no time to live, so sharing can come only from joining that statement.
  Process p1(server_.URL(), "{}", "uid1", 1000, 300ms),
      p2(server_.URL(), "{}", "uid1", 1000, 300ms);
  const Context ctx = WithStore(server_.URL());
  std::atomic<int> answered{0};
  std::vector<std::thread> viewers;
  for (int i = 0; i < 6; ++i) {
    viewers.emplace_back([&, i] {
      // Three viewers go to each process, so the single statement expected below needs joining
      // both within a process and between the two.
      auto dr = (i % 2 == 0 ? p1 : p2).Query(ctx);
      // An answer shared in flight must not carry the cache notice, since it was not kept.
      if (!dr.Error && dr.Frames.size() == 1 && dr.Frames[0]->Rows() == 3 && !HasCacheNotice(dr)) {
        ++answered;
      }
    });
  }
  for (auto& t : viewers) t.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(p1.Statements() + p2.Statements(), 1);
  // Nothing is kept without resultCacheTTL: later viewers run again.
  std::this_thread::sleep_for(50ms);
  p2.Query(ctx);
  EXPECT_EQ(p1.Statements() + p2.Statements(), 2);
}

TEST_F(SharedStoreDatasourceTest, ABadAddressIsLoggedOnceAndQueriesStillRun) {
  // Installed before the Processes, because their constructors already pass the bad address along.
  auto logs = LogCapture::Install();
  const std::string bad = "redis://:hunter2@cache:notaport";
  Process p1(bad, R"({"resultCacheTTL":"60s"})"), p2(bad, "{}");
  EXPECT_FALSE(p1.Query(WithStore(bad)).Error);
  EXPECT_FALSE(p2.Query(WithStore(bad)).Error);
  logs->Uninstall();
  int invalid = 0;
  for (const std::string& m : logs->Messages("error")) {
    if (m.find("invalid VT_SQL_RESULT_CACHE_REDIS_URL") != std::string::npos) ++invalid;
  }
  // Two data sources and several calls meet the same bad address, yet one line is logged.
  EXPECT_EQ(invalid, 1);
  // The address contains a password, which must not show up in a log record of any level.
  for (const std::string& r : logs->Records()) EXPECT_EQ(r.find("hunter2"), std::string::npos) << r;
}

TEST_F(SharedStoreDatasourceTest, AStoppedStoreLeavesQueriesToRunAlone) {
  const std::string ttl = R"({"resultCacheTTL":"60s"})";
  Process p1(server_.URL(), ttl), p2(server_.URL(), "{}");
  server_.Stop();
  for (int i = 0; i < 5; ++i) {
    // Each round asks a new statement, so p1's own cache cannot answer it. Five rounds on two
    // processes then give exactly 10 statements.
    backend::DataQuery q = Panel("select " + std::to_string(i));
    EXPECT_FALSE(p1.Query(WithStore(server_.URL()), q).Error);
    EXPECT_FALSE(p2.Query(WithStore(server_.URL()), q).Error);
  }
  EXPECT_EQ(p1.Statements() + p2.Statements(), 10);
}

}  // namespace
}  // namespace vt::sqlsource
