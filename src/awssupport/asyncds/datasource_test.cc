/*
 * Drives the asynchronous data source against in-memory fakes and tells from their counters which
 * way a query went. FakeDriver serves both flows: a MemDB pool for the SQL data source and a
 * FakeAsyncDB for the asynchronous one. A query without an ID starts a statement, one with an ID
 * reads its status, and a finished statement gets its rows through the pool under the argument
 * queryID. Nothing in the fakes runs a statement, so tests set its status between calls. The last
 * test sends requests through the middleware chain and the instance manager instead of calling the
 * data source directly.
 */
#include "awssupport/asyncds/datasource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/error_source.h"
#include "core/panic.h"
#include "sdk/instances/automanagement/manager.h"
#include "sdk/instances/instance_provider.h"
#include "sdk/middleware/middlewares.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sqlsource/sqlutil/errors.h"
#include "sqlsource/sqlutil/macros.h"
#include "sqlsource/testing/memdb.h"

namespace vt::asyncds {
namespace {

using namespace vt::sqltesting;
using sqlutil::ScanKind;
using sqlutil::ScanType;

// An in-memory asynchronous database: statements get IDs "q1", "q2", ...
// and report the status a test sets.
class FakeAsyncDB : public sqlapi::AsyncDB {
 public:
  // The ID comes from the counter after its increment, so the first statement is q1. It stays
  // submitted until Set or CancelQuery changes it. The counter and both maps change under one
  // lock, because ConcurrentAsyncQueries starts statements from four threads.
  Result<std::string> StartQuery(const Context&, std::string_view sql,
                                 const sqlutil::Args&) override {
    std::lock_guard<std::mutex> l(mu);
    std::string id = "q" + std::to_string(++started);
    statements[id] = std::string(sql);
    status[id] = sqlapi::QueryStatus::kSubmitted;
    return id;
  }
  // Does not look into `statements`: a text started before gets the same default answer as a new
  // one. ConcurrentAsyncQueries sends one text 64 times and counts 64 starts.
  Result<sqlapi::FoundQuery> GetQueryID(const Context&, std::string_view,
                                        const sqlutil::Args&) override {
    return sqlapi::FoundQuery{};
  }
  Result<sqlapi::QueryStatus> QueryStatus(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    // find, not operator[]: reading an unknown ID must not create an entry for it. The error is
    // marked downstream here, and StartPollFetch expects that source to reach the response.
    auto it = status.find(id);
    if (it == status.end()) return DownstreamError(Error::New("Query does not exist."));
    return it->second;
  }
  Error CancelQuery(const Context&, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu);
    // operator[] makes an entry when the ID is unknown, so cancelling succeeds for any ID and a
    // later QueryStatus finds it canceled.
    status[id] = sqlapi::QueryStatus::kCanceled;
    return nullptr;
  }
  // The error makes a test fail if the data source asks the asynchronous database for rows. They
  // are expected from the pool, where FakeDriver answers by queryID.
  Result<std::unique_ptr<sqlutil::Rows>> GetRows(const Context&, const std::string&) override {
    return Error::New("rows are fetched through the pool");
  }
  // Hands back the field without taking the lock, so set it before the check that should see it,
  // not while another thread may call Ping.
  Error Ping(const Context&) override { return ping_error; }
  Error Begin() override { return nullptr; }
  Error Prepare(std::string_view) override { return nullptr; }
  Error Close() override { return nullptr; }

  // Also accepts an ID that StartQuery never gave out: StartPollFetch makes "q_empty" known this
  // way, and `started` stays as it was.
  void Set(const std::string& id, sqlapi::QueryStatus s) {
    std::lock_guard<std::mutex> l(mu);
    status[id] = s;
  }

  // Guards `started`, `statements` and `status` inside the methods. Tests read these members
  // directly, which holds only once the calls have returned and their threads are joined.
  std::mutex mu;
  int started = 0;
  std::map<std::string, std::string> statements;
  std::map<std::string, sqlapi::QueryStatus> status;
  // Null means that the ping succeeds.
  Error ping_error;
};

// Rows of finished statements come from the pool, asked with the named
// argument queryID; statements without it run synchronously.
class FakeDriver : public AsyncDriver {
 public:
  // `sync` answers the statements run synchronously (default: one row, 7).
  explicit FakeDriver(MemDB::Script sync = nullptr)
      : db([this, sync = std::move(sync)](const std::string& sql, const sqlutil::Args& args) {
          // A fetch is recognised by its argument, not by its SQL, and is answered before the
          // statement is recorded. Reading the rows of q1 thus gives 1 and 2 and leaves
          // sync_statements empty, so that list holds synchronous runs alone.
          for (const auto& a : args) {
            if (a.name == "queryID") {
              const auto& id = std::get<std::string>(a.value);
              // A result set with its column but no rows, which is not the same as an answer
              // without a result set.
              if (id == "q_empty") return Answer{{ResultSet{{Col("n", "INT8", Plain())}, {}}}};
              return Answer{{ResultSet{{Col("n", "INT8", Plain())}, {{I(1)}, {I(2)}}}}};
            }
          }
          {
            // The inner scope gives the lock back before the script runs, so parallel statements
            // do not wait for each other's script. Recording comes first, so a statement whose
            // script fails or throws is still listed.
            std::lock_guard<std::mutex> l(mu);
            sync_statements.push_back(sql);
          }
          if (sync) return sync(sql, args);
          return Answer{{ResultSet{{Col("n", "INT8", Plain())}, {{I(7)}}}}};
        }) {}

  // Static, so that a script built outside the driver can describe the same column, as the one in
  // EveryQueryOfARequestIsAnswered does.
  static ScanType Plain() { return ScanType::Plain(ScanKind::kInt64); }

  Result<std::shared_ptr<sqlutil::Connection>> Connect(const Context&,
                                                       const backend::DataSourceInstanceSettings&,
                                                       std::string_view) override {
    // The parameters play no part: every connection leads to the one MemDB and its script.
    return db.Open();
  }
  Result<sqlsource::DriverSettings> Settings(const Context&,
                                             const backend::DataSourceInstanceSettings&) override {
    return sqlsource::DriverSettings{};
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB(const Context&,
                                                      const backend::DataSourceInstanceSettings&,
                                                      std::string_view) override {
    // Attempts are counted before the failure check, so `opens` includes the failed ones: one
    // failure followed by one success makes 2.
    opens++;
    if (fail_opens > 0) {
      fail_opens--;
      return Error::New("no route to the Data API");
    }
    // The pause keeps an opening in progress while other threads arrive, so that in
    // HealthCheckAndLateOpening a second opening is likelier to happen and show in `opens`.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Successful openings share one FakeAsyncDB, so its counters and statuses cover databases
    // opened with different connection arguments too.
    return std::shared_ptr<sqlapi::AsyncDB>(async_db);
  }

  // Declared before `mu` and `sync_statements`, so it is built first, although its script reaches
  // both through `this`. The script may therefore run only once the driver is complete, and the
  // driver must outlive any use of the pool.
  MemDB db;
  std::shared_ptr<FakeAsyncDB> async_db = std::make_shared<FakeAsyncDB>();
  std::atomic<int> opens{0};
  // How many of the next GetAsyncDB calls fail; each failure takes one off.
  std::atomic<int> fail_opens{0};
  std::mutex mu;
  std::vector<std::string> sync_statements;
};

// One fixed identity for creation and requests. A request finds its instance only if the UID
// matches the one given to NewDatasource, as the UID "other" in HealthCheckAndLateOpening shows.
backend::DataSourceInstanceSettings Settings() {
  backend::DataSourceInstanceSettings s;
  s.ID = 4;
  s.UID = "uid1";
  s.Name = "rs";
  return s;
}

struct Fixture {
  // The failures must be set before NewDatasource, because creation already tries to open the
  // default database. With fail_opens above 0 creation must still succeed; the opening is left to
  // a later use.
  explicit Fixture(int fail_opens = 0) {
    driver->fail_opens = fail_opens;
    auto sql = sqlsource::SQLDatasource::New(driver);
    ds = std::make_shared<AsyncAWSDatasource>(sql, driver);
    EXPECT_TRUE(ds->NewDatasource(Context(), Settings()).ok());
  }
  backend::QueryDataRequest Request(std::vector<std::pair<std::string, std::string>> queries) {
    backend::QueryDataRequest req;
    req.PluginContext.DataSourceInstanceSettings = Settings();
    for (auto& [ref, json] : queries) {
      backend::DataQuery q;
      q.RefID = ref;
      q.JSON = json;
      // The range starts at the epoch and lasts 60 s, so time macros expand to a fixed text that
      // StartPollFetch can compare.
      q.TimeRange = {Time::FromUnixMillis(0), Time::FromUnixMillis(60'000)};
      req.Queries.push_back(q);
    }
    return req;
  }
  backend::DataResponse Run(const std::string& json) {
    auto resp = ds->QueryData(Context(), Request({{"A", json}}));
    EXPECT_TRUE(resp.ok());
    // operator[] would give a default response if the answer for "A" were missing, so tests go on
    // to check the frames or the error they expect.
    return (*resp)->Responses["A"];
  }
  // Default member initializers run before the constructor body, so the driver exists when the
  // body hands it to both data sources.
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<AsyncAWSDatasource> ds;
};

// Carries the flow but no queryID, so it starts a statement. The raw string needs its `j`
// delimiter because the text contains a closing parenthesis followed by a quote, which would end a
// plain one.
constexpr char kAsync[] = R"j({"rawSql":"select $__timeFrom(t)","meta":{"queryFlow":"async"}})j";

// The ID goes into the JSON unescaped, so pass only text without quotes or backslashes. With "q1"
// the query asks about q1, and its own "select 1" is not started.
std::string AsyncWithID(const std::string& id) {
  return R"j({"rawSql":"select 1","queryID":")j" + id + R"j(","meta":{"queryFlow":"async"}})j";
}

// The choice is made for the request as a whole: a single query that does not qualify sends the
// others to the synchronous flow too.
TEST(AsyncDatasourceTest, SyncOrAsyncDecision) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queries;
    std::map<std::string, std::string> headers;
    bool async;
  };
  const std::string sync_q = R"({"rawSql":"select 2"})";
  // The alert header counts by its presence, as its value here is empty. The flow name is compared
  // with its case, so "Async" does not qualify. A query that does not decode also turns the
  // request synchronous, yet still gets a response of its own.
  const std::vector<Case> cases = {
      {"all async", {{"A", kAsync}, {"B", kAsync}}, {}, true},
      {"one without the flow", {{"A", kAsync}, {"B", sync_q}}, {}, false},
      {"other flow name", {{"A", R"({"rawSql":"x","meta":{"queryFlow":"Async"}})"}}, {}, false},
      {"from an alert", {{"A", kAsync}}, {{"FromAlert", ""}}, false},
      {"from an expression", {{"A", kAsync}}, {{"http_X-Vantrel-From-Expr", "true"}}, false},
      {"undecodable query", {{"A", kAsync}, {"B", R"({"rawSql":1})"}}, {}, false},
      // The SQL model still decodes: the query runs synchronously.
      {"malformed queryID",
       {{"A", R"({"rawSql":"select 3","queryID":5,"meta":{"queryFlow":"async"}})"}},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Fixture for each case, since the counts below must start from zero.
    Fixture f;
    auto req = f.Request(c.queries);
    for (const auto& [k, v] : c.headers) req.Headers[k] = v;
    auto resp = f.ds->QueryData(Context(), req);
    ASSERT_TRUE(resp.ok());
    EXPECT_EQ((*resp)->Responses.size(), c.queries.size());
    // Both sides are checked: "all async" must start 2 statements and run none synchronously,
    // while the other cases must start none and run at least one.
    EXPECT_EQ(f.driver->async_db->started, c.async ? static_cast<int>(c.queries.size()) : 0);
    EXPECT_EQ(f.driver->sync_statements.empty(), c.async);
  }
  Fixture f;
  auto empty = f.ds->QueryData(Context(), f.Request({}));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE((*empty)->Responses.empty());
}

TEST(AsyncDatasourceTest, StartPollFetch) {
  Fixture f;
  // Start: the statement is not waited for; the answer carries the new ID.
  backend::DataResponse r = f.Run(kAsync);
  ASSERT_FALSE(r.Error) << r.Error.Message();
  ASSERT_EQ(r.Frames.size(), 1u);
  // The start frame has neither name nor fields: the ID and the status are in its custom metadata.
  EXPECT_EQ(r.Frames[0]->name, "");
  EXPECT_TRUE(r.Frames[0]->fields.empty());
  EXPECT_EQ(*r.Frames[0]->meta->custom, R"({"queryID":"q1","status":"started"})");
  // The text after macro expansion, the same that StartQuery received, not the rawSql of the
  // request.
  EXPECT_EQ(r.Frames[0]->meta->executed_query_string, "select t >= '1970-01-01T00:00:00Z'");
  EXPECT_EQ(f.driver->async_db->statements["q1"], "select t >= '1970-01-01T00:00:00Z'");

  struct Step {
    sqlapi::QueryStatus status;
    const char* text;
  };
  // Canceled and failed come back as a status without an error, so a caller must read the metadata
  // to notice them. The value 9, which is none of the named statuses, comes out as "unknown".
  for (Step s : {Step{sqlapi::QueryStatus::kSubmitted, "submitted"},
                 Step{sqlapi::QueryStatus::kRunning, "running"},
                 Step{sqlapi::QueryStatus::kCanceled, "canceled"},
                 Step{sqlapi::QueryStatus::kFailed, "failed"},
                 Step{static_cast<sqlapi::QueryStatus>(9), "unknown"}}) {
    f.driver->async_db->Set("q1", s.status);
    r = f.Run(AsyncWithID("q1"));
    ASSERT_FALSE(r.Error);
    ASSERT_EQ(r.Frames.size(), 1u);
    EXPECT_TRUE(r.Frames[0]->fields.empty());
    EXPECT_EQ(*r.Frames[0]->meta->custom,
              std::string(R"({"queryID":"q1","status":")") + s.text + "\"}");
  }

  f.driver->async_db->Set("q1", sqlapi::QueryStatus::kFinished);
  r = f.Run(AsyncWithID("q1"));
  ASSERT_FALSE(r.Error) << r.Error.Message();
  ASSERT_EQ(r.Frames.size(), 1u);
  // Two rows prove that they came from FakeDriver's answer to queryID: a synchronous run of the
  // text would have given a single row, 7.
  EXPECT_EQ(r.Frames[0]->Rows(), 2u);
  EXPECT_EQ(*r.Frames[0]->meta->custom, R"({"queryID":"q1","status":"finished"})");
  EXPECT_TRUE(f.driver->sync_statements.empty());

  // A finished statement without rows: no error, a frame with the status.
  f.driver->async_db->Set("q_empty", sqlapi::QueryStatus::kFinished);
  r = f.Run(AsyncWithID("q_empty"));
  ASSERT_FALSE(r.Error) << r.Error.Message();
  // At least one frame, not exactly one: only the first, which carries the status, is pinned down.
  ASSERT_GE(r.Frames.size(), 1u);
  EXPECT_EQ(*r.Frames[0]->meta->custom, R"({"queryID":"q_empty","status":"finished"})");

  // An unknown ID: the status error with its source, in an error frame.
  r = f.Run(AsyncWithID("nope"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error.Message(), "Query does not exist.");
  EXPECT_EQ(r.ErrorSource, "downstream");
  ASSERT_EQ(r.Frames.size(), 1u);
  // Unlike the start frame, an error frame bears the RefID as its name.
  EXPECT_EQ(r.Frames[0]->name, "A");
}

TEST(AsyncDatasourceTest, QueryErrors) {
  Fixture f;
  // Even an empty connectionArgs object counts as given. ConnectionArgsDatabasesAreKeptUpToABound
  // switches the feature on before it sends any.
  backend::DataResponse r =
      f.Run(R"({"rawSql":"select 1","connectionArgs":{},"meta":{"queryFlow":"async"}})");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error.Message(), "received connection arguments but the feature is not enabled");
  EXPECT_EQ(r.ErrorSource, "plugin");
  ASSERT_EQ(r.Frames.size(), 1u);
  EXPECT_EQ(r.Frames[0]->name, "A");
  EXPECT_TRUE(r.Frames[0]->fields.empty());

  // The macro takes one argument and gets two. Expansion fails before a statement is sent, so the
  // count of starts below is still 0 after both queries.
  r = f.Run(R"j({"rawSql":"select $__timeFilter(a, b)","meta":{"queryFlow":"async"}})j");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error.Message(),
            "Could not apply macros: unexpected number of arguments: expected 1 argument, "
            "received 2");
  // The kind of error must survive the added prefix, so that callers can test for it rather than
  // compare texts.
  EXPECT_TRUE(Is(r.Error, sqlutil::ErrMacroArgumentCount));
  EXPECT_EQ(f.driver->async_db->started, 0);

  auto q = GetQuery(backend::DataQuery{.RefID = "A", .JSON = R"({"queryID":5})"});
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(Is(q.error(), sqlutil::ErrQueryJSON));
  // rfind with position 0 matches only at the start, so this checks a prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(q.error().Message().rfind("error unmarshaling query JSON to the Query Model: ", 0), 0u);
}

// One parse gives both flows their query: the SQL model with the error the
// SQL data source reports (downstream), the asynchronous query with its own
// (no source), each failing only for what it reads.
TEST(AsyncDatasourceTest, DecodeQueryServesBothFlows) {
  // A queryID or meta of the wrong type spoils only the asynchronous query, a wrong rawSql spoils
  // both. JSON null, for the whole query or for queryID and meta, counts as left out.
  struct Case {
    const char* json;
    std::string sql_error;    // "" = decoded
    std::string async_error;  // "" = decoded
    std::string id, flow;
  };
  const std::string prefix = "error unmarshaling query JSON to the Query Model: ";
  const Case cases[] = {
      {R"({"rawSql":"s","queryID":"q7","meta":{"queryFlow":"async"}})", "", "", "q7", "async"},
      {R"({"rawSql":"s","queryID":null,"meta":null})", "", "", "", ""},
      {"null", "", "", "", ""},
      {R"({"rawSql":"s","queryID":5})", "",
       prefix + R"(invalid value for "queryID": expected a string, got a number)"},
      {R"({"rawSql":"s","meta":[1]})", "",
       prefix + R"(invalid value for "meta": expected an object, got an array)"},
      {R"({"rawSql":"s","meta":{"queryFlow":true}})", "",
       prefix + R"(invalid value for "meta.queryFlow": expected a string, got a boolean)"},
      {R"({"rawSql":1,"queryID":5})",
       prefix + R"(invalid value for "rawSql": expected a string, got a number)",
       prefix + R"(invalid value for "rawSql": expected a string, got a number)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    DecodedQuery d = DecodeQuery(backend::DataQuery{.RefID = "A", .JSON = c.json});
    EXPECT_EQ(d.sql.ok() ? "" : d.sql.error().Message(), c.sql_error);
    EXPECT_EQ(d.async.ok() ? "" : d.async.error().Message(), c.async_error);
    if (!d.sql.ok()) {
      EXPECT_EQ(ErrorSourceOf(d.sql.error()).value_or(""), "downstream");
    }
    if (!d.async.ok()) {
      EXPECT_TRUE(Is(d.async.error(), sqlutil::ErrQueryJSON));
      EXPECT_FALSE(ErrorSourceOf(d.async.error()).has_value());
    }
    if (d.sql.ok()) {
      EXPECT_EQ(d.sql->RefID, "A");
    }
    if (d.async.ok()) {
      EXPECT_EQ(d.async->QueryID, c.id);
      EXPECT_EQ(d.async->QueryFlow, c.flow);
      // Reading d.sql here needs it decoded as well, which holds for each row above whose
      // async_error is empty.
      EXPECT_EQ(d.async->query.RawSQL, d.sql->RawSQL);
    }
  }
}

TEST(AsyncDatasourceTest, HealthCheckAndLateOpening) {
  backend::CheckHealthRequest req;
  req.PluginContext.DataSourceInstanceSettings = Settings();
  {
    Fixture f(/*fail_opens=*/2);  // at creation and at the first check
    // This check retries the opening that failed at creation and uses up the second failure. The
    // next check tries again and succeeds, so a failed opening is not kept.
    auto h = f.ds->CheckHealth(Context(), req);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(h->Status, backend::HealthStatus::kError);
    EXPECT_EQ(h->Message, "no route to the Data API");
    h = f.ds->CheckHealth(Context(), req);
    EXPECT_EQ(h->Status, backend::HealthStatus::kOk);
    EXPECT_EQ(h->Message, "Data source is working");
    // The database is open by now, so this error comes from Ping: an earlier good check does not
    // spare the next one its ping.
    f.driver->async_db->ping_error = Error::New("ExpiredTokenException: token expired");
    h = f.ds->CheckHealth(Context(), req);
    EXPECT_EQ(h->Status, backend::HealthStatus::kError);
    EXPECT_EQ(h->Message, "ExpiredTokenException: token expired");
  }
  {
    Fixture f;
    backend::CheckHealthRequest other;
    other.PluginContext.DataSourceInstanceSettings = Settings();
    other.PluginContext.DataSourceInstanceSettings->UID = "other";
    auto h = f.ds->CheckHealth(Context(), other);
    EXPECT_EQ(h->Status, backend::HealthStatus::kError);
    EXPECT_EQ(h->Message, "No database connection found for datasource uid: other");
  }
  {
    // Many first uses at once open the deferred default database once.
    Fixture f(/*fail_opens=*/1);
    // Eight checks race for the opening that creation left undone.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto h = f.ds->CheckHealth(Context(), req);
        EXPECT_EQ(h->Status, backend::HealthStatus::kOk);
      });
    }
    for (auto& t : threads) t.join();
    // One failed opening at creation and one shared by the eight threads. If each thread opened
    // its own, the count could reach 9.
    EXPECT_EQ(f.driver->opens, 2);
  }
}

// Databases opened for a query's own connection arguments are kept up to a
// bound, the least recently used going first, under keys that no two
// (data source, arguments) pairs share.
TEST(AsyncDatasourceTest, ConnectionArgsDatabasesAreKeptUpToABound) {
  // Joining the parts with a dash would give "a-b-c" for both sides of this line. The key must
  // keep the border between UID and arguments, whatever characters they contain.
  EXPECT_NE(ArgsConnectionKey("a-b", "c"), ArgsConnectionKey("a", "b-c"));
  EXPECT_NE(ArgsConnectionKey("a", "1:b"), ArgsConnectionKey("a1:", "b"));
  EXPECT_NE(ArgsConnectionKey("uid", "default"), ArgsConnectionKey("uid-default", ""));

  Fixture f;
  // Without this flag a query with connectionArgs is refused, as QueryErrors shows.
  f.ds->sql().EnableMultipleConnections = true;
  // Each number makes its own connection arguments: run_on(3) asks for database d3, and a repeated
  // number asks for the same one again.
  auto run_on = [&](int db) {
    backend::DataResponse r = f.Run(R"({"rawSql":"select 1","connectionArgs":{"database":"d)" +
                                    std::to_string(db) + R"("},"meta":{"queryFlow":"async"}})");
    EXPECT_FALSE(r.Error) << r.Error.Message();
  };
  const int opened = f.driver->opens;  // the default database
  run_on(0);
  run_on(0);
  EXPECT_EQ(f.driver->opens, opened + 1);
  const int n = static_cast<int>(AsyncAWSDatasource::kMaxArgsConnections);
  // d0 is open already, so this adds n - 1 databases and the cache holds d0 to d(n-1).
  for (int i = 1; i < n; ++i) run_on(i);  // the cache is full
  run_on(0);                              // now the most recently used
  run_on(n);                              // drops d1, the least recently used
  // d0 to dn make n + 1 openings beyond the default one. Using d0 again adds none, as its recent
  // use kept it from being dropped, while d1 must be reopened and brings the count to n + 2.
  EXPECT_EQ(f.driver->opens, opened + n + 1);
  run_on(0);
  EXPECT_EQ(f.driver->opens, opened + n + 1);
  run_on(1);  // opened again
  EXPECT_EQ(f.driver->opens, opened + n + 2);
}

TEST(AsyncDatasourceTest, ConcurrentAsyncQueries) {
  Fixture f;
  std::vector<std::pair<std::string, std::string>> queries;
  for (int i = 0; i < 16; ++i) queries.emplace_back("R" + std::to_string(i), kAsync);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto resp = f.ds->QueryData(Context(), f.Request(queries));
      // ASSERT leaves only this lambda, so the other threads go on.
      ASSERT_TRUE(resp.ok());
      for (auto& [ref, dr] : (*resp)->Responses) EXPECT_FALSE(dr.Error);
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 16 queries. A lost update of the counter, or a query answered without a start,
  // would make it differ from 64.
  EXPECT_EQ(f.driver->async_db->started, 64);
}

// Every query of a request gets exactly one answer under its RefID, on
// every way a request can fail: through the handler chain, instance
// management and the data source, and on the wire as the host reads it.
TEST(AsyncDatasourceTest, EveryQueryOfARequestIsAnswered) {
  // 100,000 brackets opened and closed again: well-formed JSON, so it is the depth that must be
  // refused.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string sync_q = R"({"rawSql":"select 1"})";
  struct Case {
    const char* name;
    std::string json_data;
    std::vector<std::pair<std::string, std::string>> queries;  // RefID, query JSON
    bool cancelled = false;
    // RefID -> text its error contains ("" for none); the others must not fail.
    std::map<std::string, std::string> errors = {};
  };
  const std::string settings_error = "could not unmarshal DatasourceSettings json: invalid JSON: ";
  // Bad settings fail each query under its own RefID, a bad query only itself. In the cancelled
  // asynchronous case the status error is reported, since FakeAsyncDB does not look at its
  // context; the synchronous case reports the cancellation.
  const std::vector<Case> cases = {
      {"settings not JSON",
       "not json",
       {{"A", sync_q}, {"B", sync_q}, {"C", kAsync}},
       false,
       {{"A", settings_error}, {"B", settings_error}, {"C", settings_error}}},
      {"settings truncated",
       R"({"region":"us-)",
       {{"A", sync_q}, {"B", sync_q}},
       false,
       {{"A", settings_error}, {"B", settings_error}}},
      {"settings nested 100k deep",
       deep,
       {{"A", sync_q}, {"B", sync_q}},
       false,
       {{"A", "too deep"}, {"B", "too deep"}}},
      {"settings not UTF-8",
       "{\"region\":\"\xc3\x28\"}",
       {{"A", sync_q}, {"B", sync_q}},
       false,
       {{"A", "UTF-8"}, {"B", "UTF-8"}}},
      {"a query that does not decode",
       "",
       {{"A", sync_q}, {"B", "{bad json"}, {"C", sync_q}},
       false,
       {{"B", "error unmarshaling query JSON"}}},
      {"a statement that panics",
       "",
       {{"A", sync_q}, {"B", R"({"rawSql":"panic"})"}, {"C", sync_q}},
       false,
       {{"B", "panic: index out of range"}}},
      {"a statement that fails",
       "",
       {{"A", sync_q}, {"B", R"({"rawSql":"fail"})"}},
       false,
       {{"B", "error querying the database: relation does not exist"}}},
      {"a request cancelled before it runs",
       "",
       {{"A", sync_q}, {"B", R"({"rawSql":"select 2"})"}},
       true,
       {{"A", "context canceled"}, {"B", "context canceled"}}},
      {"asynchronous queries, one unknown",
       "",
       {{"A", kAsync}, {"B", AsyncWithID("nope")}, {"C", kAsync}},
       false,
       {{"B", "Query does not exist."}}},
      {"asynchronous queries, cancelled",
       "",
       {{"A", AsyncWithID("nope")}, {"B", AsyncWithID("nope")}},
       true,
       {{"A", "Query does not exist."}, {"B", "Query does not exist."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto driver = std::make_shared<FakeDriver>([](const std::string& sql, const sqlutil::Args&) {
      // A thrown Panic must end as the error of its own query: the two other queries of that
      // request still expect status 200.
      if (sql == "panic") throw Panic("index out of range [3] with length 3");
      if (sql == "fail") return Answer{{}, Error::New("relation does not exist")};
      return Answer{{ResultSet{{Col("n", "INT8", FakeDriver::Plain())}, {{I(7)}}}}};
    });
    // The lambda holds the driver by value, so the driver lives as long as the factory. An error
    // from NewDatasource is returned as the factory's own result.
    auto factory = [driver](const Context& ctx, backend::DataSourceInstanceSettings settings)
        -> Result<instancemgmt::InstancePtr> {
      auto ds = std::make_shared<AsyncAWSDatasource>(sqlsource::SQLDatasource::New(driver), driver);
      VT_ASSIGN_OR_RETURN(auto created, ds->NewDatasource(ctx, settings));
      return instancemgmt::InstancePtr(std::move(created));
    };
    auto manager = std::make_shared<automanagement::Manager>(
        instancemgmt::New(instances::NewInstanceProvider(factory)));
    auto handlers = std::make_shared<backend::Handlers>();
    handlers->QueryDataHandler = manager;
    // Requests enter here and pass the middlewares, the handlers and the manager before they reach
    // the data source that the factory made.
    auto chain =
        middleware::HandlerFromMiddlewares(handlers, middleware::DefaultHandlerMiddlewares());
    ASSERT_TRUE(chain.ok());

    Fixture shape;  // for its request builder only
    backend::QueryDataRequest req = shape.Request(c.queries);
    req.PluginContext.DataSourceInstanceSettings->JSONData = c.json_data;
    auto [ctx, cancel] = Context::WithCancel(Context());
    // Cancelled before the call, so the whole path sees a context that is already done. The cancel
    // after the call is then the second one.
    if (c.cancelled) cancel();
    auto resp = (*chain)->QueryData(ctx, req);
    cancel();
    // The call itself must succeed even where each query fails: failures belong in the answers of
    // the queries.
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto pieces = transport::ToWirePieces(**resp, backend::DataFrameFormat::kArrow);
    ASSERT_TRUE(pieces.ok()) << pieces.error().Message();
    std::string bytes;
    // The pieces together make one serialized message, so they are joined in their order before
    // parsing.
    for (const std::string& p : *pieces) bytes += p;
    pluginv2::QueryDataResponse wire;
    ASSERT_TRUE(wire.ParseFromString(bytes));

    // Compared as sets at the end, so that a missing answer fails as well as one under an unknown
    // RefID.
    std::set<std::string> want, got;
    for (const auto& [ref, json] : c.queries) want.insert(ref);
    for (const auto& [ref, dr] : wire.responses()) {
      got.insert(ref);
      auto it = c.errors.find(ref);
      if (it == c.errors.end()) {
        EXPECT_EQ(dr.error(), "") << ref;
        EXPECT_EQ(dr.status(), 200) << ref;
        continue;
      }
      EXPECT_NE(dr.error().find(it->second), std::string::npos) << ref << ": " << dr.error();
      EXPECT_TRUE(dr.errorsource() == "plugin" || dr.errorsource() == "downstream") << ref;
      EXPECT_GE(dr.status(), 400) << ref;
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vt::asyncds
