// The framework against a real PostgreSQL server: types and NULLs,
// several result sets, macros and cancellation of a running statement.
//
// The server is the one scripts/emulator.sh starts (started here when
// VT_SQLSOURCE_PG_CONNINFO does not name another one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/error_source.h"
#include "sqlsource/datasource.h"
#include "sqlsource/testing/pgdriver.h"

namespace vt::sqlsource {
namespace {

// A non-empty environment variable wins and nothing is started. Otherwise the script starts the
// server, and an empty result reports that it failed, which SetUp turns into a failed assertion.
std::string ConnInfo() {
  if (const char* c = std::getenv("VT_SQLSOURCE_PG_CONNINFO"); c && *c) return c;
  std::string cmd = std::string("bash ") + VT_SOURCE_DIR + "/scripts/emulator.sh start >/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  const char* state = std::getenv("VT_STATE_DIR");
  // The script's output is discarded, so this path is worked out here and has to agree with the
  // folder the script uses. The user id in the fallback keeps the folders of different users
  // apart.
  std::string dir =
      state && *state ? state : "/var/tmp/vantrel-emulator-" + std::to_string(getuid());
  // libpq takes a host that begins with a slash as the directory of a Unix socket, and the port
  // then only picks the socket file in it.
  return "host=" + dir + "/run port=5432 user=postgres dbname=postgres";
}

// Ignores the datasource settings, so each connection goes to the conninfo given at construction.
// It adds no converters or macros, which leaves the tests to exercise the framework's own type
// mapping and $__timeFilter.
class PgDriver : public Driver {
 public:
  explicit PgDriver(std::string conninfo) : conninfo_(std::move(conninfo)) {}
  Result<std::shared_ptr<Connection>> Connect(const Context&,
                                              const backend::DataSourceInstanceSettings&,
                                              std::string_view) override {
    return sqltesting::OpenPostgres(conninfo_);
  }
  Result<DriverSettings> Settings(const Context&,
                                  const backend::DataSourceInstanceSettings&) override {
    return DriverSettings{};
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }

 private:
  std::string conninfo_;
};

class PgInteropTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the server is looked up or started a single
  // time, while each test builds its own datasource.
  static void SetUpTestSuite() { conninfo_ = new std::string(ConnInfo()); }
  void SetUp() override {
    ASSERT_FALSE(conninfo_->empty()) << "PostgreSQL did not start";
    ds_ = SQLDatasource::New(std::make_shared<PgDriver>(*conninfo_));
    backend::DataSourceInstanceSettings s;
    s.UID = "pg";
    s.Name = "pg";
    ASSERT_TRUE(ds_->NewDatasource(Context(), s).ok());
    ASSERT_TRUE(ds_->CheckHealth(Context(), {})->Status == backend::HealthStatus::kOk);
  }
  // GoogleTest calls TearDown even when an assertion in SetUp has failed, so ds_ may still be null
  // here.
  void TearDown() override {
    if (ds_) ds_->Dispose();
  }
  // Sends one query under the RefID "A" and hands back the response stored under that same key.
  // The fixed time range is what $__timeFilter expands to.
  backend::DataResponse Run(const std::string& json, const Context& ctx = Context()) {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = json;
    // Time takes nanoseconds, hence the factor. The end is 3600 seconds after the start, so the
    // range is 10:00 to 11:00 UTC.
    q.TimeRange.From = Time{1714557600LL * 1000000000LL, 0};  // 2024-05-01T10:00:00Z
    q.TimeRange.To = Time{1714561200LL * 1000000000LL, 0};
    req.Queries = {q};
    auto r = ds_->QueryData(ctx, req);
    EXPECT_TRUE(r.ok());
    return (*r)->Responses["A"];
  }

  static std::string* conninfo_;
  std::shared_ptr<SQLDatasource> ds_;
};
std::string* PgInteropTest::conninfo_ = nullptr;

TEST_F(PgInteropTest, TypesAndNulls) {
  auto r = Run(
      R"j({"format":"table","rawSql":"SELECT * FROM (VALUES )j"
      R"j((1::int2, 1.5::float4, 7::int8, 'x'::text, '2024-01-02 03:04:05.25+00'::timestamptz, )j"
      R"j(true, 12.50::numeric, 3::int4), (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)) )j"
      R"j(t(a, b, c, d, e, f, g, h)"})j");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Frame& f = *r.Frames[0];
  ASSERT_EQ(f.Rows(), 2u);
  using data::FieldType;
  // One entry per selected column, in order. The numeric column is expected as a string.
  const FieldType want[] = {FieldType::kNullableInt16,  FieldType::kNullableFloat32,
                            FieldType::kNullableInt64,  FieldType::kNullableString,
                            FieldType::kNullableTime,   FieldType::kNullableBool,
                            FieldType::kNullableString, FieldType::kNullableInt32};
  for (size_t i = 0; i < f.fields.size(); ++i) {
    EXPECT_EQ(f.field(i).Type(), want[i]) << f.field(i).name;
    // Row 1 is the all-NULL row of the VALUES list, whose column types come from the casts in row
    // 0.
    EXPECT_TRUE(f.field(i).NilAt(1)) << f.field(i).name;
  }
  EXPECT_EQ(f.field(0).Typed<std::optional<int16_t>>().Get(0), int16_t{1});
  EXPECT_EQ(f.field(1).Typed<std::optional<float>>().Get(0), 1.5f);
  // 1704164645 is 2024-01-02 03:04:05 UTC, and the .25 becomes 250000000 nanoseconds.
  EXPECT_EQ(f.field(4).Typed<std::optional<Time>>().Get(0),
            (Time{1704164645LL * 1000000000LL + 250000000, 0}));
  // The trailing zero shows that the numeric did not pass through a floating-point type.
  EXPECT_EQ(f.field(6).Typed<std::optional<std::string>>().Get(0), "12.50");
}

TEST_F(PgInteropTest, ResultSetsMacrosAndErrors) {
  // Both statements return the same column, so their rows are joined in one frame: 1 + 1 = 2.
  auto r = Run(R"({"format":"table","rawSql":"SELECT 1::int8 AS n; SELECT 2::int8 AS n"})");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(r.Frames[0]->Rows(), 2u);
  // A later result set of another shape cannot share the frame.
  r = Run(
      R"({"format":"table","rawSql":"SELECT 1::int8 AS n; SELECT 'x'::text AS s, 2::int8 AS n"})");
  // Result sets count from zero, so set 1 belongs to the second statement. Sharing the column n is
  // not enough: names and types must match as a whole.
  EXPECT_EQ(r.Error.Message(),
            "sql: Scan error on result set 1: its columns (s []*string, n []*int64) differ from "
            "those of the first result set (n []*int64): Could not process SQL results");

  r = Run(R"j({"rawSql":"SELECT ts AS time, v FROM (VALUES ('2024-05-01T10:30:00Z'::timestamptz, )j"
          R"j(1.0::float8), ('2024-05-01T12:30:00Z'::timestamptz, 2.0::float8)) t(ts, v) )j"
          R"j(WHERE $__timeFilter(ts) ORDER BY 1"})j");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  // 10:30 lies inside the range set by Run and 12:30 lies outside it, so one row is left.
  EXPECT_EQ(r.Frames[0]->Rows(), 1u);

  r = Run(R"({"format":"table","rawSql":"SELECT * FROM no_such_table"})");
  EXPECT_EQ(r.Error.Message(),
            "error querying the database: ERROR:  relation \"no_such_table\" does not exist\n"
            "LINE 1: SELECT * FROM no_such_table\n                      ^");
  EXPECT_EQ(r.ErrorSource, "plugin");
}

TEST_F(PgInteropTest, CancellationStopsTheStatement) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The init-capture is needed because before C++20 a lambda cannot capture a structured binding
  // directly.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Run(R"j({"format":"table","rawSql":"SELECT pg_sleep(30)"})j", ctx);
  // Joining comes before the checks because destroying a joinable std::thread ends the process.
  canceller.join();
  // The limit sits between the 200 ms cancellation and the 30 s sleep, so it holds only if the
  // wait was cut short, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r.Error.Message(), "context canceled");
  EXPECT_EQ(r.ErrorSource, "downstream");
}

}  // namespace
}  // namespace vt::sqlsource
