/*
 * Drives a SQL data source end to end against an in-memory driver and checks the answers, the
 * error sources, the logs and how often the database is reached. A test scripts the database as a
 * function from SQL text to rows or an error, adjusts the driver or the data source, creates the
 * instance, then sends a batch of queries and looks up answers by RefID. Flags, limits and macros
 * are set before creation. Counters on the shared driver (connects, closes, queries) reveal
 * retries, pooling, sharing and caching that the answers alone would not show.
 */
#include "sqlsource/datasource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/error_source.h"
#include "core/panic.h"
#include "core/text.h"
#include "sdk/backend/context_values.h"
#include "sqlsource/errors.h"
#include "sqlsource/testing/test_util.h"

namespace vt::sqlsource {
namespace {

using namespace vt::sqltesting;
using sqlutil::ScanKind;
using sqlutil::ScanType;
using testutil::LogCapture;
using testutil::MemDriver;

// One non-nullable INT8 column holding 0 to n-1. With n = 0 the column stays and only the rows are
// missing, which the empty-table check in RowLimitAndFormats depends on.
ResultSet Numbers(int n) {
  ResultSet rs{{Col("n", "INT8", ScanType::Plain(ScanKind::kInt64), false)}, {}};
  for (int i = 0; i < n; ++i) rs.rows.push_back({I(i)});
  return rs;
}

// Leaves interval and time range at their defaults; tests that depend on them set them on the
// returned query.
backend::DataQuery Q(std::string ref, std::string json) {
  backend::DataQuery q;
  q.RefID = std::move(ref);
  q.JSON = std::move(json);
  return q;
}

backend::DataSourceInstanceSettings Settings() {
  backend::DataSourceInstanceSettings s;
  s.UID = "uid1";
  s.Name = "2nd Redshift (prod)";
  s.Type = "vantrel-redshift-datasource";
  return s;
}

// Construction does not create the instance, so a test can still change the driver or the data
// source before Create, or skip Create altogether to see how an uncreated instance answers. The
// driver is shared with the data source, so its counters and failure switches stay within the
// test's reach.
struct Fixture {
  explicit Fixture(MemDB::Script script, DriverSettings settings = {}) {
    driver = std::make_shared<MemDriver>(std::move(script));
    driver->settings = std::move(settings);
    ds = SQLDatasource::New(driver);
  }
  // A failed ASSERT_TRUE returns from Create only, not from the calling test. The macro also needs
  // a void function, which is why Run below uses EXPECT_TRUE.
  void Create(const Context& ctx = Context()) {
    auto r = ds->NewDatasource(ctx, Settings());
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // For requests expected to succeed as a whole: failures of single queries sit inside the
  // response. Tests that expect QueryData itself to fail, or that need headers or decoded queries,
  // call it directly.
  std::shared_ptr<backend::QueryDataResponse> Run(std::vector<backend::DataQuery> queries,
                                                  const Context& ctx = Context()) {
    backend::QueryDataRequest req;
    req.Queries = std::move(queries);
    auto r = ds->QueryData(ctx, req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  std::shared_ptr<MemDriver> driver;
  std::shared_ptr<SQLDatasource> ds;
};

// Five queries in one request end in five different ways, and none may disturb another: success, a
// macro error, a panic, a database error and undecodable JSON.
TEST(DatasourceTest, FanOutIsolatesFailures) {
  Fixture f([](const std::string& sql, const sqlutil::Args&) {
    // Matches the exact SQL text, so any statement other than A's that gets this far is answered
    // with the syntax error.
    if (sql == "select n from t") return Answer{{Numbers(3)}};
    return Answer{{}, Error::New("syntax error at or near \"selec\"")};
  });
  // Throws instead of returning an error Result, to show that a panic during macro expansion is
  // contained in the one query that caused it.
  f.driver->macros["boom"] = [](const sqlutil::Query&,
                                const std::vector<std::string>&) -> Result<std::string> {
    throw Panic("index out of range [3] with length 3");
  };
  f.Create();
  auto resp =
      f.Run({Q("A", R"({"rawSql":"select n from t","format":"table"})"),
             Q("B", R"({"rawSql":"select $__interval_ms, $__timeTo(ts) where $__timeFilter"})"),
             Q("C", R"j({"rawSql":"select $__boom()"})j"),
             Q("D", R"({"rawSql":"selec 1","format":"table"})"), Q("E", "{bad json")});
  ASSERT_EQ(resp->Responses.size(), 5u);

  const auto& a = resp->Responses["A"];
  EXPECT_FALSE(a.Error);
  // A successful answer also reads "plugin", so the source alone does not tell success from
  // failure; Error has to be checked first.
  EXPECT_EQ(a.ErrorSource, "plugin");
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0]->name, "A");
  EXPECT_EQ(a.Frames[0]->Rows(), 3u);
  EXPECT_EQ(a.Frames[0]->meta->preferred_visualization, "table");
  EXPECT_EQ(a.Frames[0]->meta->executed_query_string, "select n from t");

  // Too few macro arguments: downstream, error frame with the SQL expanded
  // up to the failing macro (timeFilter, the longer name, runs first).
  const auto& b = resp->Responses["B"];
  EXPECT_EQ(b.Error.Message(),
            "Could not apply macros: unexpected number of arguments: expected 1 argument, "
            "received 0");
  EXPECT_EQ(b.ErrorSource, "downstream");
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_TRUE(b.Frames[0]->fields.empty());
  EXPECT_EQ(b.Frames[0]->meta->executed_query_string,
            "select 0, $__timeTo(ts) where $__timeFilter");

  // A panic leaves no frame at all, unlike the macro error of B, which still returns an error
  // frame carrying its SQL.
  const auto& c = resp->Responses["C"];
  EXPECT_EQ(c.Error.Message(),
            "SQL datasource query execution panic: index out of range [3] with length 3");
  EXPECT_EQ(c.ErrorSource, "plugin");
  EXPECT_TRUE(c.Frames.empty());

  const auto& d = resp->Responses["D"];
  EXPECT_EQ(d.Error.Message(), "error querying the database: syntax error at or near \"selec\"");
  EXPECT_EQ(d.ErrorSource, "plugin");
  // The message gets a readable prefix while the error still matches ErrDatabaseQuery, so callers
  // can test for the kind without comparing text.
  EXPECT_TRUE(Is(d.Error, ErrDatabaseQuery));

  const auto& e = resp->Responses["E"];
  EXPECT_EQ(e.ErrorSource, "downstream");
  EXPECT_TRUE(e.Frames.empty());
  // Only the prefix is fixed; the JSON parser's own wording after it is left open.
  EXPECT_TRUE(StartsWith(e.Error.Message(), "error unmarshaling query JSON to the Query Model: "));

  // A request without queries is a valid one: an empty response, not an error.
  EXPECT_TRUE(f.Run({})->Responses.empty());
}

// The panic log names the query's interval; one beyond what int64
// nanoseconds hold is written exactly, not wrapped.
TEST(DatasourceTest, PanicLogWritesAnyIntervalExactly) {
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  f.driver->macros["boom"] = [](const sqlutil::Query&,
                                const std::vector<std::string>&) -> Result<std::string> {
    throw Panic("boom");
  };
  f.Create();
  struct Case {
    int64_t ms;
    std::string want;
  };
  // Worked example: 10'000'000'000'000 ms is 10'000'000'000 s; 2777777 h take up 9'999'997'200 s
  // and the remaining 2800 s are 46m40s. INT64_MIN is the hardest case, since its magnitude has no
  // positive int64 counterpart, hence .808 where INT64_MAX ends in .807.
  const Case cases[] = {
      {250, "250ms"},
      {9'223'372'036'854, "2562047h47m16.854s"},  // the last that fits in nanoseconds
      {9'223'372'036'855, "2562047h47m16.855s"},
      {10'000'000'000'000, "2777777h46m40s"},
      {-10'000'000'000'000, "-2777777h46m40s"},
      {INT64_MAX, "2562047788015h12m55.807s"},
      {INT64_MIN, "-2562047788015h12m55.808s"},
  };
  for (const Case& c : cases) {
    // The j delimiter is needed because the text contains )" after $__boom, which would end a
    // plain R"( literal early.
    backend::DataQuery q = Q("A", R"j({"rawSql":"select $__boom()"})j");
    q.Interval = std::chrono::milliseconds(c.ms);
    // Installed anew for each case, so records of an earlier interval cannot satisfy a later one.
    auto logs = LogCapture::Install();
    auto resp = f.Run({q});
    logs->Uninstall();
    EXPECT_EQ(resp->Responses["A"].Error.Message(), "SQL datasource query execution panic: boom");
    // Stays empty if no record carries a refID. Since no expected value is empty, a missing log
    // record fails the comparison too.
    std::string interval;
    for (const std::string& r : logs->Records()) {
      auto doc = JsonDocument::Parse(r);
      // The task's own record carries the query's fields.
      if (doc.ok() && doc->root().Get("refID").valid()) {
        interval = doc->root().Get("interval").StringOr();
      }
    }
    EXPECT_EQ(interval, c.want) << c.ms;
  }
}

// With Errors set, failing queries make QueryData itself fail, one message per query joined by a
// newline. Both queries fail with the same text, so the check does not depend on which finishes
// first.
TEST(DatasourceTest, ErrorsFlagReturnsJoinedError) {
  DriverSettings s;
  s.Errors = true;
  Fixture f(
      [](const std::string&, const sqlutil::Args&) {
        return Answer{{}, Error::New("down")};
      },
      s);
  f.Create();
  backend::QueryDataRequest req;
  req.Queries = {Q("A", R"({"rawSql":"x"})"), Q("B", R"({"rawSql":"y"})")};
  auto r = f.ds->QueryData(Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "error querying the database: down\nerror querying the database: down");
}

// Retries = 2 allows two runs after the first, hence three runs in all. Each run puts its number
// in the error text, which lets the checks tell whose error is reported and logged.
TEST(DatasourceTest, RetryOnMatchingErrorsWithWarningSequence) {
  DriverSettings s;
  s.Retries = 2;
  s.RetryOn = {"closed"};
  int runs = 0;
  Fixture f(
      [&](const std::string&, const sqlutil::Args&) {
        ++runs;
        return Answer{{},
                      Error::New("connection closed by peer (run " + std::to_string(runs) + ")")};
      },
      s);
  f.Create();
  auto logs = LogCapture::Install();
  auto resp = f.Run({Q("A", R"({"rawSql":"select 1"})")});
  logs->Uninstall();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(f.driver->connects, 3);   // bootstrap + two reconnects
  EXPECT_EQ(f.driver->db.closes, 2);  // each replaced pool is closed
  const auto& a = resp->Responses["A"];
  // When every retry fails with a matching error, the caller gets the error of the first run, not
  // of the last.
  EXPECT_EQ(a.Error.Message(), "error querying the database: connection closed by peer (run 1)");
  EXPECT_EQ(a.ErrorSource, "downstream");
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0]->meta->executed_query_string, "select 1");
  // The order matters as well as the text: "query failed" keeps quoting run 1 and counts retries
  // from 0, while "Retry failed" quotes the run that has just ended, 2 and then 3.
  std::vector<std::string> want = {
      "query failed: error querying the database: connection closed by peer (run 1). Retrying 0 "
      "times",
      "Retry failed: error querying the database: connection closed by peer (run 2)",
      "query failed: error querying the database: connection closed by peer (run 1). Retrying 1 "
      "times",
      "Retry failed: error querying the database: connection closed by peer (run 3)"};
  EXPECT_EQ(logs->Messages("warn"), want);
}

// A retry that ends differently replaces the first outcome: success clears the error, and a
// non-matching error is reported in its own right.
TEST(DatasourceTest, RetryStopsOnSuccessOrOtherErrors) {
  struct Case {
    int retries;
    std::vector<std::string> errors;  // per run; "" = success
    int want_runs;
    std::string want_error;
    std::string want_source;
  };
  // In the last case "closed" matches and is retried, then "syntax" does not match: two of the
  // four possible runs are used, and the result is the syntax error with source "plugin" rather
  // than the first error with "downstream".
  const Case cases[] = {
      // No retries, but a RetryOn match still makes the error downstream.
      {0, {"closed"}, 1, "error querying the database: closed", "downstream"},
      {3, {"closed", ""}, 2, "", "plugin"},
      {3, {"closed", "syntax"}, 2, "error querying the database: syntax", "plugin"},
  };
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    const Case& c = cases[ci];
    DriverSettings s;
    s.Retries = c.retries;
    s.RetryOn = {"closed"};
    // Declared inside the loop so that every case counts its runs from zero.
    size_t runs = 0;
    Fixture f(
        [&](const std::string&, const sqlutil::Args&) {
          // The index is clamped so that surplus runs repeat the last outcome and show up in the
          // count instead of reading past the end. With two outcomes, run numbers 0, 1, 2 read
          // entries 0, 1, 1.
          const std::string& e = c.errors[std::min(runs++, c.errors.size() - 1)];
          return e.empty() ? Answer{{Numbers(1)}} : Answer{{}, Error::New(e)};
        },
        s);
    f.Create();
    auto resp = f.Run({Q("A", R"({"rawSql":"select 1","format":"table"})")});
    EXPECT_EQ(static_cast<int>(runs), c.want_runs) << ci;
    const auto& a = resp->Responses["A"];
    EXPECT_EQ(a.Error ? a.Error.Message() : "", c.want_error) << ci;
    EXPECT_EQ(a.ErrorSource, c.want_source) << ci;
  }
}

TEST(DatasourceTest, TimeoutRetriesAndCancellation) {
  // A driver-side deadline error is retried with a fresh pool.
  DriverSettings s;
  // RetryOn is left unset on purpose: a deadline error is retried without having to match any
  // text.
  s.Retries = 1;
  int runs = 0;
  Fixture f(
      [&](const std::string& sql, const sqlutil::Args&) {
        // Answered before the counter is touched. In the second request A and B may run side by
        // side, and this way only B's statement changes runs.
        if (sql == "slow") return Answer{{}, {}, {}, {}, true};
        // Wrapped with %w, so the deadline has to be recognised through the error chain and not by
        // comparing the message.
        if (runs++ == 0) return Answer{{}, Errorf("statement timeout: %w", kDeadlineExceeded)};
        return Answer{{Numbers(2)}};
      },
      s);
  f.Create();
  auto logs = LogCapture::Install();
  auto resp = f.Run({Q("A", R"({"rawSql":"select 1","format":"table"})")});
  logs->Uninstall();
  EXPECT_FALSE(resp->Responses["A"].Error);
  EXPECT_EQ(resp->Responses["A"].Frames[0]->Rows(), 2u);
  EXPECT_EQ(logs->Messages("warn"),
            std::vector<std::string>{"connection timed out. retrying 0 times"});

  // Cancelling the request cancels a running statement: downstream error.
  auto [ctx, cancel] = Context::WithCancel(Context());
  // cancel comes from a structured binding, which C++17 does not let a lambda capture by name; the
  // init-capture takes a copy instead. The 50 ms give the slow statement time to start and B time
  // to finish before the request is cancelled.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  resp = f.Run(
      {Q("A", R"({"rawSql":"slow"})"), Q("B", R"({"rawSql":"select 1","format":"table"})")}, ctx);
  // A std::thread that is still joinable when destroyed terminates the program, so the join comes
  // before the checks.
  canceller.join();
  // The cancellation is reported bare, without the "error querying the database: " prefix that
  // database errors get.
  EXPECT_EQ(resp->Responses["A"].Error.Message(), "context canceled");
  EXPECT_EQ(resp->Responses["A"].ErrorSource, "downstream");
  // B had its answer before the cancellation and keeps it, although both queries share the
  // cancelled context.
  EXPECT_FALSE(resp->Responses["B"].Error);
}

TEST(DatasourceTest, QueryTimeoutFromDriverSettings) {
  DriverSettings s;
  // The caller's context has no deadline, so the 30 ms from the driver settings are the only time
  // limit on this statement.
  s.Timeout = std::chrono::milliseconds(30);
  Fixture f(
      [](const std::string&, const sqlutil::Args&) {
        return Answer{{}, {}, {}, {}, true};
      },
      s);
  f.Create();
  auto resp = f.Run({Q("A", R"({"rawSql":"slow"})")});
  const auto& a = resp->Responses["A"];
  EXPECT_TRUE(Is(a.Error, kDeadlineExceeded));
  EXPECT_EQ(a.ErrorSource, "downstream");  // a timeout is downstream
}

// Covers what happens to surplus rows and to no rows. The script returns five rows against a limit
// of 2, so A keeps two and says so in a notice on its frame.
TEST(DatasourceTest, RowLimitAndFormats) {
  Fixture f([](const std::string& sql, const sqlutil::Args&) {
    if (sql == "empty") return Answer{{Numbers(0)}};
    return Answer{{Numbers(5)}};
  });
  f.ds->SetDefaultRowLimit(2);
  f.Create();
  EXPECT_EQ(f.ds->GetRowLimit(), 2);
  // B names no format and is treated as a time series, while C asks for a table by the number 1
  // instead of the name. Both get zero rows, so the different results come from the format alone.
  auto resp = f.Run({Q("A", R"({"rawSql":"five","format":"table"})"),
                     Q("B", R"({"rawSql":"empty"})"), Q("C", R"({"rawSql":"empty","format":1})")});
  const auto& a = resp->Responses["A"];
  ASSERT_EQ(a.Frames.size(), 1u);
  EXPECT_EQ(a.Frames[0]->Rows(), 2u);
  ASSERT_EQ(a.Frames[0]->meta->notices.size(), 1u);
  EXPECT_EQ(a.Frames[0]->meta->notices[0].text,
            "Results have been limited to 2 because the SQL row limit was reached");
  // A time series without rows: no error, one error frame.
  const auto& b = resp->Responses["B"];
  EXPECT_FALSE(b.Error);
  ASSERT_EQ(b.Frames.size(), 1u);
  EXPECT_TRUE(b.Frames[0]->fields.empty());
  // A table without rows keeps its columns.
  EXPECT_EQ(resp->Responses["C"].Frames[0]->fields.size(), 1u);
}

// One long result (time, host, value) is shaped as a wide frame, as one frame per series, with a
// fill value, with a NOT NULL time column and with a null time.
TEST(DatasourceTest, TimeSeriesShaping) {
  // The LL suffixes keep the multiplication in 64 bits; t1 lies 60 seconds after t0.
  const Time t0{1714557600LL * 1000000000LL, 0};
  const Time t1{t0.unix_nanos + 60000000000LL, 0};
  // Host a has rows at t0 and t1 but host b only at t0. That gap is what the fill checks look at.
  // The flags add a row with a null time or declare the time column non-nullable.
  auto long_rows = [&](bool null_time, bool not_null_column) {
    ResultSet rs{{Col("time", "TIMESTAMP", ScanType::Plain(ScanKind::kTime), !not_null_column),
                  Col("host", "TEXT", ScanType::Plain(ScanKind::kString), false),
                  Col("v", "FLOAT8", ScanType::Plain(ScanKind::kFloat64), false)},
                 {{T(t0), S("a"), F(1)}, {T(t0), S("b"), F(2)}, {T(t1), S("a"), F(3)}}};
    if (null_time) rs.rows.push_back({Null(), S("b"), F(4)});
    return rs;
  };
  Fixture f([&](const std::string& sql, const sqlutil::Args&) {
    // The SQL text selects the variant; "x" matches neither phrase and yields the plain three
    // rows.
    return Answer{{long_rows(sql == "with null time", sql == "not null time")}};
  });
  f.Create();
  auto resp = f.Run({Q("W", R"({"rawSql":"x"})"), Q("M", R"({"rawSql":"x","format":"multi"})"),
                     Q("N", R"({"rawSql":"with null time","format":"multi"})"),
                     Q("K", R"({"rawSql":"not null time","format":"multi"})"),
                     Q("F", R"({"rawSql":"x","fillMode":{"Mode":2,"Value":-1}})")});
  const auto& w = resp->Responses["W"];
  ASSERT_FALSE(w.Error) << w.Error.Message();
  ASSERT_EQ(w.Frames.size(), 1u);
  EXPECT_EQ(w.Frames[0]->fields.size(), 3u);  // time, v{host=a}, v{host=b}
  EXPECT_EQ(w.Frames[0]->meta->type, data::kFrameTypeTimeSeriesWide);
  EXPECT_EQ(w.Frames[0]->meta->preferred_visualization, "graph");
  // The missing cell of b at t1: the zero value without a fill mode, the
  // query's own fill value with one.
  EXPECT_EQ(w.Frames[0]->field(2).Typed<double>().Get(1), 0.0);
  // Field 2 is v{host=b} and row 1 is t1, the cell no input row supplies; the -1 comes from the
  // Value in the query's fillMode.
  EXPECT_EQ(resp->Responses["F"].Frames[0]->field(2).Typed<double>().Get(1), -1.0);

  const auto& m = resp->Responses["M"];
  ASSERT_FALSE(m.Error) << m.Error.Message();
  EXPECT_EQ(m.Frames.size(), 2u);  // one frame per series

  // A time column the database reports as NOT NULL gives the same series.
  const auto& k = resp->Responses["K"];
  ASSERT_FALSE(k.Error) << k.Error.Message();
  ASSERT_EQ(k.Frames.size(), 2u);
  for (const auto& frame : k.Frames) {
    EXPECT_EQ(frame->meta->type, data::kFrameTypeTimeSeriesMulti);
    ASSERT_EQ(frame->fields.size(), 2u);
  }
  // Field 0 is the time and field 1 the value. In the frame of host=a, row 1 is t1, whose value is
  // 3.
  EXPECT_EQ(k.Frames[0]->field(1).labels->String(), "host=a");
  EXPECT_EQ(k.Frames[0]->field(1).Typed<double>().Get(1), 3.0);

  // A null time fails the whole query instead of dropping the row. The cause comes first and the
  // general text last, and the wording speaks of a wide series although this query asked for
  // multi. The error frame has no fields.
  const auto& n = resp->Responses["N"];
  EXPECT_EQ(n.Error.Message(),
            "can not convert to wide series, input has null time values: Could not process SQL "
            "results");
  EXPECT_EQ(n.ErrorSource, "plugin");
  ASSERT_EQ(n.Frames.size(), 1u);
  EXPECT_TRUE(n.Frames[0]->fields.empty());
}

// Pins down which source of the row limit wins, from the enable switch down to the default set in
// code.
TEST(DatasourceTest, RowLimitResolution) {
  // The configured row limit counts only together with its companion settings: with this full map
  // a case resolves to 1000, with VT_SQL_ROW_LIMIT alone the same 1000 is ignored.
  const std::map<std::string, std::string> all_sql = {
      {"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
      {"VT_SQL_MAX_IDLE_CONNS_DEFAULT", "5"},
      {"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "3600"},
      {"VT_SQL_ROW_LIMIT", "1000"}};
  struct Case {
    bool enable;
    int64_t driver_limit;
    const char* env;  // nullptr: unset
    std::map<std::string, std::string> cfg;
    int64_t default_limit;
    int64_t want;
  };
  // Read downwards, each case removes the winner of the one before. Disabled gives -1 (no limit);
  // then the driver's 7 wins, then 5 from the environment. A negative or non-numeric environment
  // value falls through to the configured 1000, and without a complete configuration the default 3
  // applies, or -1 if there is none.
  const Case cases[] = {
      {false, 7, "5", all_sql, 3, -1},
      {true, 7, "5", all_sql, 3, 7},
      {true, 0, "5", all_sql, 3, 5},
      {true, 0, "-4", all_sql, 3, 1000},
      {true, 0, "many", all_sql, 3, 1000},
      {true, 0, nullptr, {{"VT_SQL_ROW_LIMIT", "1000"}}, 0, -1},
      {true, 0, nullptr, {{"VT_SQL_ROW_LIMIT", "1000"}}, 3, 3},
      {true, 0, "", {}, 0, -1},
  };
  for (const Case& c : cases) {
    DriverSettings s;
    s.RowLimit = c.driver_limit;
    Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{}; }, s);
    // A default of 0 in the table means that the setter is not called at all.
    if (c.default_limit != 0) f.ds->SetDefaultRowLimit(c.default_limit);
    f.ds->EnableRowLimit = c.enable;
    // Null and "" are different cases: the first removes the variable, the second sets it to an
    // empty value. Both fall through to the next source.
    if (c.env) {
      setenv("VT_DATAPROXY_ROW_LIMIT", c.env, 1);
    } else {
      unsetenv("VT_DATAPROXY_ROW_LIMIT");
    }
    auto logs = LogCapture::Install();
    // The configuration travels in the context passed to Create, not through a setter on the data
    // source.
    f.Create(backend::WithVantrelConfig(Context(), backend::VantrelCfg(c.cfg)));
    logs->Uninstall();
    EXPECT_EQ(f.ds->GetRowLimit(), c.want) << (c.env ? c.env : "unset") << " " << c.driver_limit;
  }
  // The environment belongs to the whole process, so a leftover value would change the limit in
  // tests that run later.
  unsetenv("VT_DATAPROXY_ROW_LIMIT");
}

// First half: the feature is off, and only a literal {} passes as "no arguments"; { } with a space
// inside already counts as arguments and is refused. Second half: the feature is on, and the
// argument text decides which pool serves a query.
TEST(DatasourceTest, ConnectionArgumentRules) {
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  f.Create();
  auto resp = f.Run({Q("A", R"({"rawSql":"x","format":"table","connectionArgs":{}})"),
                     Q("B", R"({"rawSql":"x","format":"table","connectionArgs":{ }})")});
  EXPECT_FALSE(resp->Responses["A"].Error);
  EXPECT_EQ(resp->Responses["B"].Error.Message(),
            "received connection arguments but the feature is not enabled");
  EXPECT_EQ(resp->Responses["B"].ErrorSource, "plugin");

  Fixture m([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  m.ds->EnableMultipleConnections = true;
  m.Create();
  // The same text is sent in two separate requests, so a single extra connect shows that the pool
  // outlives the request that opened it.
  m.Run({Q("A", R"({"rawSql":"x","format":"table","connectionArgs":{"db":"a","u":"x"}})")});
  m.Run({Q("A", R"({"rawSql":"x","format":"table","connectionArgs":{"db":"a","u":"x"}})")});
  EXPECT_EQ(m.driver->connects, 2);  // default + one shared pool
  m.Run({Q("A", R"({"rawSql":"x","format":"table","connectionArgs":{"u":"x","db":"a"}})")});
  EXPECT_EQ(m.driver->connects, 3);  // reordered members: another pool
  // The driver receives the members in the order the query gave them, not in a sorted form.
  EXPECT_EQ(m.driver->connect_args.back(), R"({"u":"x","db":"a"})");
  // Closes the default pool and both argument pools, which makes three.
  m.ds->Dispose();
  EXPECT_EQ(m.driver->db.closes, 3);
}

// The header loses its "http_" prefix, its single value becomes a list, and the result is added to
// the query's own connection arguments, so the driver sees both in one object.
TEST(DatasourceTest, ForwardedHeadersReachConnectionArgs) {
  DriverSettings s;
  s.ForwardHeaders = true;
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; }, s);
  f.ds->EnableMultipleConnections = true;
  f.Create();
  backend::QueryDataRequest req;
  req.Headers["http_X-Tenant"] = "t1";
  req.Queries = {Q("A", R"({"rawSql":"x","format":"table","connectionArgs":{"a":1}})")};
  ASSERT_TRUE(f.ds->QueryData(Context(), req).ok());
  EXPECT_EQ(f.driver->connect_args.back(), R"({"a":1,"vantrel-http-headers":{"X-Tenant":["t1"]}})");
}

TEST(DatasourceTest, DeferredBootstrapConnect) {
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  // The two refusals are used up in order: creation takes the first, the first query's own attempt
  // takes the second, and the second query connects.
  f.driver->fail_connects = 2;
  auto logs = LogCapture::Install();
  f.Create();  // the database is unreachable: creation still succeeds
  auto first = f.Run({Q("A", R"({"rawSql":"x","format":"table"})")});
  auto second = f.Run({Q("A", R"({"rawSql":"x","format":"table"})")});
  logs->Uninstall();
  EXPECT_EQ(logs->Messages("warn")[0],
            "bootstrap connect deferred; CallResource routes will still register");
  // A failed connect reaches the query as the driver's own message with source "downstream",
  // without the prefix used for failed statements.
  EXPECT_EQ(first->Responses["A"].Error.Message(),
            "dial tcp 10.0.0.1:5439: connect: connection refused");
  EXPECT_EQ(first->Responses["A"].ErrorSource, "downstream");
  EXPECT_FALSE(second->Responses["A"].Error);
}

// Many concurrent requests on one instance, some connecting late and with
// their own pools (run under ThreadSanitizer).
// Six viewers of one panel at once: one statement, six complete answers.
TEST(DatasourceTest, IdenticalQueriesInFlightShareOneStatement) {
  auto script = [](const std::string& sql, const sqlutil::Args&) {
    Answer a{{Numbers(5)}};
    // The 300 ms hold the first statement open long enough for the other viewers to arrive while
    // it is still running; sharing applies only to statements in flight.
    a.delay = std::chrono::milliseconds(sql == "fast" ? 0 : 300);
    return a;
  };
  Fixture f(script), other(script);
  f.Create();
  other.Create();
  // Joins every thread before returning, so the counters read afterwards are final.
  auto run_all = [](std::vector<std::function<void()>> fns) {
    std::vector<std::thread> ts;
    for (auto& fn : fns) ts.emplace_back(fn);
    for (auto& t : ts) t.join();
  };
  std::atomic<int> complete{0};
  // The returned closure runs after this call has ended, so it copies json and headers; the
  // fixture and the complete counter outlive the threads and are used by reference.
  auto viewer = [&](Fixture& fx, std::string json, backend::StringMap headers = {}) {
    return [&, json, headers] {
      backend::QueryDataRequest req;
      req.Queries = {Q("A", json)};
      req.Headers = headers;
      auto r = fx.ds->QueryData(Context(), req);
      ASSERT_TRUE(r.ok());
      const auto& dr = (*r)->Responses["A"];
      // Counts only full answers of five rows, so a viewer handed an empty or partly consumed
      // shared result would be noticed.
      if (!dr.Error && dr.Frames.size() == 1 && dr.Frames[0]->Rows() == 5) ++complete;
    };
  };
  const std::string panel = R"({"rawSql":"select n from t","format":"table"})";
  std::vector<std::function<void()>> viewers;
  for (int i = 0; i < 6; ++i) viewers.push_back(viewer(f, panel));
  run_all(viewers);
  EXPECT_EQ(complete, 6);
  EXPECT_EQ(f.driver->db.queries, 1);

  // Never shared: across data sources, across different SQL or formats, or
  // with a request that captures its own HTTP exchanges.
  complete = 0;
  // On f, four viewers each need a statement of their own: the plain panel, the SQL with one
  // trailing space, the other format and the capturing request. Added to the one statement from
  // before, that makes 1 + 4. The same panel on other runs once there.
  run_all({viewer(f, panel), viewer(other, panel),
           viewer(f, R"({"rawSql":"select n from t ","format":"table"})"),
           viewer(f, R"({"rawSql":"select n from t","format":"timeseries"})"),
           viewer(f, panel, {{"X-Vantrel-HAR-Capture", "true"}})});
  EXPECT_EQ(f.driver->db.queries, 1 + 4);
  EXPECT_EQ(other.driver->db.queries, 1);
}

// A viewer who leaves detaches alone; the statement ends with the last one.
TEST(DatasourceTest, SharedStatementIsCancelledWhenItsLastCallerLeaves) {
  // Atomic because the script increments it while the test thread polls it.
  std::atomic<int> started{0};
  Fixture f([&](const std::string&, const sqlutil::Args&) {
    ++started;
    Answer a;
    // The statement ends only through cancellation, so the final join returns only if the
    // cancellation really reaches it.
    a.wait_for_cancel = true;
    return a;
  });
  f.Create();
  auto [ctx_a, cancel_a] = Context::WithCancel(Context());
  auto [ctx_b, cancel_b] = Context::WithCancel(Context());
  const std::string panel = R"j({"rawSql":"select pg_sleep(60)","format":"table"})j";
  // Each is written by one thread and read only after that thread has been joined.
  std::shared_ptr<backend::QueryDataResponse> ra, rb;
  std::thread ta([&, c = ctx_a] { ra = f.Run({Q("A", panel)}, c); });
  // Waits until A's statement is running before B starts, so that B joins it. The polls have an
  // upper bound, so a condition that never comes true leads to a failed check and not to an
  // endless wait here.
  for (int i = 0; i < 2000 && started == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread tb([&, c = ctx_b] { rb = f.Run({Q("A", panel)}, c); });
  for (int i = 0; i < 5000 && f.ds->flights().Callers() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(f.ds->flights().Callers(), 2);
  // A gets its answer while B is still attached, so leaving early does not depend on the statement
  // ending. Cancelling B afterwards removes the last caller.
  cancel_a();
  ta.join();
  EXPECT_EQ(ra->Responses["A"].Error.Message(), "context canceled");
  cancel_b();
  tb.join();
  EXPECT_EQ(rb->Responses["A"].Error.Message(), "context canceled");
  // Proves that B joined A's statement and did not run a second one.
  EXPECT_EQ(started, 1);
}

TEST(DatasourceTest, ResultCacheKeepsSuccessfulAnswersForItsTimeToLive) {
  // Switches the scripted database from success to failure halfway through the test.
  std::atomic<bool> fail{false};
  Fixture f([&](const std::string&, const sqlutil::Args&) {
    if (fail) return Answer{{}, Error::New("relation does not exist")};
    return Answer{{Numbers(4)}};
  });
  // Create passes fixed settings, so this test calls NewDatasource itself to supply the cache
  // setting.
  auto settings = Settings();
  settings.JSONData = R"({"resultCacheTTL":"60s"})";
  ASSERT_TRUE(f.ds->NewDatasource(Context(), settings).ok());
  // Builds the same statement over a one-hour window that starts at from_ms; milliseconds times
  // 1'000'000 are nanoseconds. at(60'000) therefore covers 60'000 to 3'660'000 ms.
  auto at = [](int64_t from_ms, std::string ref = "A") {
    auto q = Q(std::move(ref), R"({"rawSql":"select n from t","format":"table"})");
    q.TimeRange.From = Time::FromUnixNanos(from_ms * 1'000'000);
    q.TimeRange.To = Time::FromUnixNanos((from_ms + 3'600'000) * 1'000'000);
    return q;
  };
  auto first = f.Run({at(0)});
  auto second = f.Run({at(0)});
  // The second run is answered without a statement. It still carries all four rows, plus a notice
  // that tells the viewer where they came from.
  EXPECT_EQ(f.driver->db.queries, 1);
  const auto& hit = second->Responses["A"];
  ASSERT_FALSE(hit.Error);
  ASSERT_EQ(hit.Frames.size(), 1u);
  EXPECT_EQ(hit.Frames[0]->Rows(), 4u);
  ASSERT_TRUE(hit.Frames[0]->meta);
  ASSERT_EQ(hit.Frames[0]->meta->notices.size(), 1u);
  EXPECT_EQ(hit.Frames[0]->meta->notices[0].text,
            "Served from the result cache (answers are kept for 1m0s)");
  // The answer that filled the cache is not changed by the hit.
  EXPECT_TRUE(first->Responses["A"].Frames[0]->meta->notices.empty());

  // Another time range is another answer; alerting always runs fresh.
  f.Run({at(60'000)});
  EXPECT_EQ(f.driver->db.queries, 2);
  backend::QueryDataRequest alert;
  // The same window as the cached answer: without the alert header this would be a hit, so the
  // third statement is due to the header alone.
  alert.Queries = {at(0)};
  alert.Headers = {{"FromAlert", "true"}};
  ASSERT_TRUE(f.ds->QueryData(Context(), alert).ok());
  EXPECT_EQ(f.driver->db.queries, 3);

  // Errors are never kept.
  fail = true;
  // Uses a window that has not been asked for before, so no earlier success can answer it. Both
  // runs reach the database, which takes the count from 3 to 5.
  EXPECT_TRUE(f.Run({at(120'000, "E")})->Responses["E"].Error);
  EXPECT_TRUE(f.Run({at(120'000, "E")})->Responses["E"].Error);
  EXPECT_EQ(f.driver->db.queries, 5);

  // Without the setting nothing is cached; a bad setting fails clearly.
  Fixture plain([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  plain.Create();
  plain.Run({at(0)});
  plain.Run({at(0)});
  EXPECT_EQ(plain.driver->db.queries, 2);
  Fixture bad([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  settings.JSONData = R"({"resultCacheTTL":"soon"})";
  auto created = bad.ds->NewDatasource(Context(), settings);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().Message(),
            "could not unmarshal DatasourceSettings json: resultCacheTTL must be a duration of at "
            "most 24h such as \"60s\" or \"5m\": \"soon\"");
}

// Settings that do not parse fail the instance with an error that names
// them, whatever is wrong with the text; deep nesting is refused by depth,
// not by running out of stack.
TEST(DatasourceTest, SettingsThatDoNotParseNameTheSettings) {
  // Balanced brackets make the text well-formed JSON, so depth is the only ground for refusing it;
  // the objects below are built in the same way.
  const std::string deep_arrays = std::string(100'000, '[') + std::string(100'000, ']');
  std::string deep_objects;
  for (int i = 0; i < 100'000; ++i) deep_objects += R"({"a":)";
  deep_objects += "1" + std::string(100'000, '}');
  struct Case {
    const char* name;
    std::string json;
    const char* says;  // part of the message after the prefix
  };
  // The bytes ff and fe never occur in valid UTF-8. The last case is sound JSON whose value is a
  // number where a duration string is expected, so it gets past parsing and fails on its meaning.
  const Case cases[] = {
      {"not JSON", "not json", "invalid JSON: "},
      {"truncated", R"({"resultCacheTTL":"60)", "invalid JSON: "},
      {"nested arrays 100k deep", deep_arrays, "too deep"},
      {"nested objects 100k deep", deep_objects, "too deep"},
      {"invalid UTF-8", "{\"region\":\"\xff\xfe\"}", "UTF-8"},
      {"a member of the wrong type", R"({"resultCacheTTL":60})", "resultCacheTTL must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
    backend::DataSourceInstanceSettings settings = Settings();
    settings.JSONData = c.json;
    auto created = f.ds->NewDatasource(Context(), settings);
    ASSERT_FALSE(created.ok());
    const std::string msg = created.error().Message();
    // The prefix must be there for every kind of fault, while the parser's detail is only searched
    // for a fragment.
    EXPECT_TRUE(StartsWith(msg, "could not unmarshal DatasourceSettings json: ")) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_TRUE(IsDownstreamError(created.error()));
  }
}

// An instance whose creation never completed answers every query with why.
TEST(DatasourceTest, AnInstanceNotCreatedAnswersEveryQuery) {
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(1)}}; });
  // C's JSON is broken as well, yet it gets the same error as A and B: the missing connection is
  // reported in preference to the decoding failure.
  auto resp = f.Run({Q("A", "{}"), Q("B", "{}"), Q("C", "{bad json")});
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->Responses.size(), 3u);
  for (const auto& [ref, dr] : resp->Responses) {
    EXPECT_TRUE(Is(dr.Error, ErrNoDefaultConnection)) << ref;
    EXPECT_EQ(dr.ErrorSource, "plugin") << ref;
  }
}

// A caller that has decoded the queries hands them over and they are not
// decoded again, decoding failures included; a query mutator's rewrite is
// decoded afresh.
TEST(DatasourceTest, DecodedQueriesAreTakenAsGiven) {
  std::vector<std::string> ran;
  // Guards ran, because the queries of one request may execute on different threads.
  std::mutex mu;
  Fixture f([&](const std::string& sql, const sqlutil::Args&) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(sql);
    return Answer{{Numbers(1)}};
  });
  f.Create();
  backend::QueryDataRequest req;
  // Each JSON text disagrees with what is handed over: A's names other SQL, and B's is valid
  // although its decoded entry is an error. Decoding either one again would change the results
  // below.
  req.Queries = {Q("A", R"({"rawSql":"from the json","format":"table"})"),
                 Q("B", R"({"rawSql":"fine json"})")};
  sqlutil::Query given;
  given.RefID = "A";
  given.RawSQL = "from the model";
  given.Format = sqlutil::FormatQueryOption::kTable;
  DecodedQueries decoded;
  // Entries follow the order of req.Queries. The error entry for B has no RefID of its own, so its
  // position is what ties it to the query.
  decoded.push_back(given);
  decoded.push_back(DownstreamError(Errorf("%w: %w", sqlutil::ErrQueryJSON, Error::New("bad"))));
  auto r = f.ds->QueryData(Context(), req, std::move(decoded));
  ASSERT_TRUE(r.ok());
  // Exactly one statement ran, and its SQL came from the model; B's supplied error kept it from
  // the database.
  EXPECT_EQ(ran, std::vector<std::string>{"from the model"});
  EXPECT_FALSE((*r)->Responses["A"].Error);
  const auto& b = (*r)->Responses["B"];
  ASSERT_TRUE(b.Error);
  EXPECT_EQ(b.Error.Message(), "error unmarshaling query JSON to the Query Model: bad");
  EXPECT_EQ(b.ErrorSource, "downstream");
  EXPECT_TRUE(b.Frames.empty());
}

// Replaces the JSON of every query and leaves the context and the query's other fields, RefID
// included, as they were.
struct RewritingDriver final : MemDriver, QueryMutator {
  using MemDriver::MemDriver;
  std::pair<Context, backend::DataQuery> MutateQuery(const Context& ctx,
                                                     const backend::DataQuery& q) override {
    backend::DataQuery out = q;
    out.JSON = R"({"rawSql":"rewritten","format":"table"})";
    return {ctx, out};
  }
};

TEST(DatasourceTest, AQueryMutatorsRewriteIsDecoded) {
  std::string ran;
  // Built by hand because Fixture creates a plain MemDriver, which is no mutator.
  auto driver =
      std::make_shared<RewritingDriver>([&](const std::string& sql, const sqlutil::Args&) {
        ran = sql;
        return Answer{{Numbers(1)}};
      });
  auto ds = SQLDatasource::New(driver);
  ASSERT_TRUE(ds->NewDatasource(Context(), Settings()).ok());
  backend::QueryDataRequest req;
  req.Queries = {Q("A", R"({"rawSql":"original"})")};
  sqlutil::Query given;
  given.RefID = "A";
  given.RawSQL = "original";
  // The decoded query still says "original". Running "rewritten" shows that the mutator's JSON
  // takes precedence over a model handed in by the caller.
  auto r = ds->QueryData(Context(), req, DecodedQueries{given});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->Responses["A"].Error);
  EXPECT_EQ(ran, "rewritten");
}

TEST(DatasourceTest, ConcurrentRequests) {
  Fixture f([](const std::string&, const sqlutil::Args&) { return Answer{{Numbers(20)}}; });
  f.ds->EnableMultipleConnections = true;
  // The single refusal falls to Create, so the threads start on an instance whose bootstrap
  // connection was deferred.
  f.driver->fail_connects = 1;
  f.Create();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    callers.emplace_back([&, t] {
      std::vector<backend::DataQuery> qs;
      for (int i = 0; i < 4; ++i) {
        // (t + i) % 3 gives three distinct argument sets; thread 0 asks for 0, 1, 2, 0 and thread
        // 1 for 1, 2, 0, 1, so threads compete for the same pools from different starting points.
        qs.push_back(
            Q("Q" + std::to_string(i), R"({"rawSql":"x","format":"table","connectionArgs":{"n":)" +
                                           std::to_string((t + i) % 3) + "}}"));
      }
      auto resp = f.Run(qs);
      for (auto& [ref, dr] : resp->Responses) {
        if (!dr.Error && dr.Frames[0]->Rows() == 20) ok++;
      }
    });
  }
  for (auto& c : callers) c.join();
  // Six threads with four queries each, all answered with the full 20 rows.
  EXPECT_EQ(ok, 24);
  // Comes after the joins, so no request is still using a pool when the pools are closed.
  f.ds->Dispose();
}

}  // namespace
}  // namespace vt::sqlsource
