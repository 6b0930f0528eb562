// The Redshift driver through the SQL framework against the local Data API
// emulator backed by PostgreSQL: every type the emulator renders, NULL
// rows, far dates and clamped timestamps, non-finite doubles, statements
// without a result set, multi-page results, a failed statement's text, an
// aborted statement, cancellation of a running statement (also when its
// request runs out of time), and the serverless and
// managed-secret targets, all through signed requests of the plugin's own
// HTTP client.
//
// The environment starts PostgreSQL and the emulator with scripts/emulator.sh
// in a fresh state folder (pages of 1,000 rows) and stops both at the end.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "awssupport/sqlapi/wait.h"
#include "core/format.h"
#include "core/json.h"
#include "main/factory.h"
#include "redshift/driver/driver.h"
#include "redshift/driver/rows.h"
#include "script_emulator.h"
#include "sdk/backend/context_values.h"
#include "sdk/backend/resource.h"
#include "sqlsource/datasource.h"

namespace vt::redshift {
namespace {

using namespace std::chrono_literals;

using testsupport::Shell;

testsupport::ScriptEmulator* peer = nullptr;

class EmulatorEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    peer = new testsupport::ScriptEmulator;
    char dir[] = "/var/tmp/vt-redshift-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    peer->Start(dir, 2500);
    ASSERT_FALSE(peer->endpoint.empty()) << "emulator did not start: " << peer->env;
    // Every AWS client reaches the emulator through the data source's
    // endpoint alone (it names no service), not through a variable of the
    // shell the tests run from.
    for (const char* v :
         {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_REDSHIFT_DATA", "AWS_ENDPOINT_URL_REDSHIFT",
          "AWS_ENDPOINT_URL_REDSHIFT_SERVERLESS", "AWS_ENDPOINT_URL_SECRETS_MANAGER"}) {
      unsetenv(v);
    }
  }
  void TearDown() override {
    peer->Stop();
    Shell("rm -rf " + peer->state);
  }
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new EmulatorEnv);

// Fault rules of the emulator (a JSON array; empty clears them).
void SetFaults(const std::string& rules) {
  httplib::Client c(peer->endpoint);
  if (rules.empty()) {
    ASSERT_TRUE(c.Delete("/__admin/faults"));
    return;
  }
  auto r = c.Put("/__admin/faults", rules, "application/json");
  ASSERT_TRUE(r && r->status == 200) << rules;
}

// The emulator's call counts per operation since the last ResetCalls.
std::map<std::string, int64_t> Calls() {
  httplib::Client c(peer->endpoint);
  std::map<std::string, int64_t> out;
  auto r = c.Get("/__admin/calls");
  if (!r) return out;
  auto doc = JsonDocument::Parse(r->body);
  if (!doc.ok()) return out;
  for (const auto& [k, v] : doc->root().Members()) out[std::string(k)] = v.Int64Or(0);
  return out;
}
void ResetCalls() { httplib::Client(peer->endpoint).Delete("/__admin/calls"); }
// The call counts once `operation` has been called at least once (a shared
// query's statement is cancelled after its caller has left), or after 5 s.
std::map<std::string, int64_t> CallsOnce(const std::string& operation) {
  std::map<std::string, int64_t> calls = Calls();
  for (int i = 0; i < 50 && calls[operation] == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    calls = Calls();
  }
  return calls;
}

backend::DataSourceInstanceSettings Instance(const std::string& target_json) {
  backend::DataSourceInstanceSettings s;
  s.ID = 1;
  s.UID = "rs";
  s.Name = "rs";
  s.JSONData = Sprintf(R"({"authType":"keys","region":"us-east-1","endpoint":"%s",%s})",
                       peer->endpoint, target_json);
  s.DecryptedSecureJSONData = {{"accessKey", peer->access_key}, {"secretKey", peer->secret_key}};
  return s;
}

constexpr std::string_view kCluster =
    R"("clusterIdentifier":"vantrel-demo","database":"dev","dbUser":"awsuser")";

Result<std::shared_ptr<driver::Driver>> NewDriver(
    const backend::DataSourceInstanceSettings& instance) {
  auto settings = std::make_shared<models::RedshiftDataSourceSettings>();
  VT_RETURN_IF_ERROR(settings->Load(instance));
  VT_ASSIGN_OR_RETURN(std::shared_ptr<api::API> a, api::API::New(Context(), settings));
  return driver::Driver::New(Context(), a);
}

// The SQL framework's driver contract over a Redshift driver.
class FrameworkDriver final : public sqlsource::Driver {
 public:
  Result<std::shared_ptr<sqlutil::Connection>> Connect(
      const Context&, const backend::DataSourceInstanceSettings& settings,
      std::string_view) override {
    VT_ASSIGN_OR_RETURN(std::shared_ptr<driver::Driver> d, NewDriver(settings));
    return d->OpenDB();
  }
  Result<sqlsource::DriverSettings> Settings(const Context&,
                                             const backend::DataSourceInstanceSettings&) override {
    return sqlsource::DriverSettings{};
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return {}; }
};

class RedshiftEmulatorTest : public ::testing::Test {
 protected:
  void Open(const std::string& target_json) {
    ds_ = sqlsource::SQLDatasource::New(std::make_shared<FrameworkDriver>());
    ASSERT_TRUE(ds_->NewDatasource(Context(), Instance(target_json)).ok());
  }
  void TearDown() override {
    if (ds_) ds_->Dispose();
  }
  backend::DataResponse Run(const std::string& sql, const Context& ctx = Context(),
                            const std::string& format = "table") {
    backend::QueryDataRequest req;
    backend::DataQuery q;
    q.RefID = "A";
    q.JSON = R"({"format":")" + format + R"(","rawSql":")" + sql + "\"}";
    req.Queries = {q};
    auto r = ds_->QueryData(ctx, req);
    EXPECT_TRUE(r.ok());
    return (*r)->Responses["A"];
  }
  // Statements of ours still running in PostgreSQL (those whose text
  // holds `marker`), waiting up to 5 s for them to go.
  std::optional<int64_t> RunningAfterAWhile(const std::string& marker) {
    // The pattern is split so that the counting statement does not match it.
    const std::string count = Sprintf(
        "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%%%s' || '%s%%' "
        "AND state = 'active' AND pid <> pg_backend_pid()",
        marker.substr(0, 1), marker.substr(1));
    std::optional<int64_t> running;
    for (int i = 0; i < 50 && running != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      auto c = Run(count);
      if (c.Error) return std::nullopt;
      running = c.Frames[0]->field(0).Typed<std::optional<int64_t>>().Get(0);
    }
    return running;
  }
  std::shared_ptr<sqlsource::SQLDatasource> ds_;
};

TEST_F(RedshiftEmulatorTest, EveryTypeWithANullRow) {
  Open(std::string(kCluster));
  auto r = Run("SELECT * FROM all_types ORDER BY c_int4 NULLS LAST");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Frame& f = *r.Frames[0];
  ASSERT_EQ(f.Rows(), 3u);
  using data::FieldType;
  const FieldType want[] = {
      FieldType::kNullableInt16,   FieldType::kNullableInt32,   FieldType::kNullableInt64,
      FieldType::kNullableFloat32, FieldType::kNullableFloat64, FieldType::kNullableFloat64,
      FieldType::kNullableBool,    FieldType::kNullableString,  FieldType::kNullableString,
      FieldType::kNullableString,  FieldType::kNullableString,  FieldType::kNullableTime,
      FieldType::kNullableTime,    FieldType::kNullableTime,    FieldType::kNullableTime,
      FieldType::kNullableString};
  ASSERT_EQ(f.fields.size(), std::size(want));
  for (size_t i = 0; i < f.fields.size(); ++i) {
    EXPECT_EQ(f.field(i).Type(), want[i]) << f.field(i).name;
    EXPECT_TRUE(f.field(i).NilAt(2)) << f.field(i).name;
    EXPECT_FALSE(f.field(i).NilAt(1)) << f.field(i).name;
  }
  EXPECT_EQ(f.field(2).Typed<std::optional<int64_t>>().Get(0), INT64_MIN);
  EXPECT_EQ(f.field(7).Typed<std::optional<std::string>>().Get(1), "ab   ");
  EXPECT_EQ(f.field(13).Typed<std::optional<Time>>().Get(1),
            (Time{1704164645LL * 1000000000LL + 123456000, 0}));
}

TEST_F(RedshiftEmulatorTest, ManyPagesAndAFailedStatement) {
  Open(std::string(kCluster));
  auto r = Run("SELECT id, label, value, ts FROM big_table ORDER BY id");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Frame& f = *r.Frames[0];
  ASSERT_EQ(f.Rows(), 2500u);
  EXPECT_EQ(f.field(0).Typed<int64_t>().Get(2499), 2500);
  EXPECT_EQ(f.field(1).Typed<std::string>().Get(1000), "row-1001");

  r = Run("SELECT * FROM no_such_table");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(
      r.Error.Message(),
      "error querying the database: error executing query: ERROR: relation \"no_such_table\" does "
      "not exist");
}

// Values a frame cannot hold as they are: dates far from today are text
// built from their digits, timestamps beyond the nanosecond range clamp to
// its ends with a notice per column, and the non-finite doubles arrive as
// the service sends them ({"doubleValue":"NaN"}).
TEST_F(RedshiftEmulatorTest, FarDatesClampedTimestampsAndNonFiniteDoubles) {
  Open(std::string(kCluster));
  auto r = Run(
      "SELECT date '9999-12-31' AS valid_to, date '0001-01-01' AS valid_from, "
      "timestamp '9999-12-31 23:59:59' AS open_end, "
      "timestamptz '0001-01-01 00:00:00+00' AS first_day, timestamp '2024-01-02 03:04:05' AS ok, "
      "'NaN'::float8 AS f_nan, 'Infinity'::float8 AS f_inf, '-Infinity'::float4 AS f_ninf");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  const data::Frame& f = *r.Frames[0];
  ASSERT_EQ(f.Rows(), 1u);
  EXPECT_EQ(f.field(0).Typed<std::optional<std::string>>().Get(0), "9999-12-31T00:00:00Z");
  EXPECT_EQ(f.field(1).Typed<std::optional<std::string>>().Get(0), "0001-01-01T00:00:00Z");
  EXPECT_EQ(f.field(2).Typed<std::optional<Time>>().Get(0), (Time{INT64_MAX, 0}));
  EXPECT_EQ(f.field(3).Typed<std::optional<Time>>().Get(0), (Time{INT64_MIN, 0}));
  EXPECT_EQ(f.field(4).Typed<std::optional<Time>>().Get(0), (Time{1704164645LL * 1000000000LL, 0}));
  EXPECT_TRUE(std::isnan(*f.field(5).Typed<std::optional<double>>().Get(0)));
  EXPECT_EQ(f.field(6).Typed<std::optional<double>>().Get(0), INFINITY);
  EXPECT_EQ(f.field(7).Typed<std::optional<float>>().Get(0), -INFINITY);
  ASSERT_TRUE(f.meta);
  std::vector<std::string> notices;
  for (const data::Notice& n : f.meta->notices) {
    EXPECT_EQ(n.severity, data::NoticeSeverity::kWarning);
    notices.push_back(n.text);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{Sprintf(driver::kClampedNotice, "open_end"),
                                               Sprintf(driver::kClampedNotice, "first_day")}));
}

// DDL (and DML without RETURNING) has no result set: the emulator says so
// in DescribeStatement and refuses GetStatementResult as the service does;
// the query answers an empty frame that carries its SQL, in every format.
TEST_F(RedshiftEmulatorTest, AStatementWithoutAResultSetAnswersAnEmptyFrame) {
  auto settings = std::make_shared<models::RedshiftDataSourceSettings>();
  ASSERT_TRUE(settings->Load(Instance(std::string(kCluster))).ok());
  auto a = api::API::New(Context(), settings);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto d = driver::Driver::New(Context(), *a);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto db = *(*d)->GetAsyncDB();
  const std::string ddl = "CREATE TEMP TABLE vt_no_rows (x int)";
  for (const std::string& sql : {ddl, std::string("SELECT 1 WHERE false")}) {
    auto id = db->StartQuery(Context(), sql, {});
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_TRUE(sqlapi::WaitOnQueryID(Context(), *id, *db).ok());
    auto st = (*a)->DataClient()->DescribeStatement(Context(), *id);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->HasResultSet, sql != ddl) << sql;
    auto page = (*a)->DataClient()->GetStatementResult(Context(), {*id, ""});
    EXPECT_EQ(page.ok(), sql != ddl) << sql;
    if (!page.ok()) {
      EXPECT_NE(page.error().Message().find("ValidationException"), std::string::npos)
          << page.error().Message();
    }
  }

  Open(std::string(kCluster));
  for (const std::string format : {"table", "timeseries"}) {
    auto r = Run(ddl, Context(), format);
    ASSERT_FALSE(r.Error) << format << ": " << r.Error.Message();
    ASSERT_EQ(r.Frames.size(), 1u) << format;
    EXPECT_TRUE(r.Frames[0]->fields.empty()) << format;
    ASSERT_TRUE(r.Frames[0]->meta) << format;
    EXPECT_EQ(r.Frames[0]->meta->executed_query_string, ddl) << format;
  }
}

TEST_F(RedshiftEmulatorTest, ServerlessAndManagedSecretTargets) {
  auto d = NewDriver(Instance(std::string(kCluster)));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto settings = std::make_shared<models::RedshiftDataSourceSettings>();
  ASSERT_TRUE(settings->Load(Instance(std::string(kCluster))).ok());
  auto a = api::API::New(Context(), settings);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto secrets = (*a)->Secrets(Context());
  ASSERT_TRUE(secrets.ok()) << secrets.error().Message();
  ASSERT_EQ(secrets->size(), 1u);
  auto secret = (*a)->Secret(Context(), {{"secretARN", secrets->at(0).ARN}});
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ(secret->DBUser, "awsuser");
  EXPECT_EQ(secret->ClusterIdentifier, "vantrel-demo");
  auto clusters = (*a)->Clusters(Context());
  ASSERT_TRUE(clusters.ok()) << clusters.error().Message();
  EXPECT_EQ(clusters->at(0).ClusterIdentifier, "vantrel-demo");
  auto workgroups = (*a)->Workgroups(Context());
  ASSERT_TRUE(workgroups.ok()) << workgroups.error().Message();
  EXPECT_EQ(workgroups->at(0).WorkgroupName, "vantrel-serverless");
  auto dbs = (*a)->Databases(Context(), {});
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_EQ(*dbs, (std::vector<std::string>{"dev", "analytics"}));

  for (std::string target :
       {std::string(
            R"("useServerless":true,"workgroupName":"vantrel-serverless","database":"dev")"),
        Sprintf(R"("useManagedSecret":true,"managedSecret":{"name":"%s","arn":"%s"},)"
                R"("clusterIdentifier":"vantrel-demo","database":"dev")",
                secrets->at(0).Name, secrets->at(0).ARN)}) {
    Open(target);
    auto r = Run("SELECT 42::int4 AS answer");
    ASSERT_FALSE(r.Error) << target << ": " << r.Error.Message();
    EXPECT_EQ(r.Frames[0]->field(0).Typed<std::optional<int32_t>>().Get(0), 42);
    ds_->Dispose();
    ds_.reset();
  }
}

class ResponseRecorder final : public backend::CallResourceResponseSender {
 public:
  Error Send(const backend::CallResourceResponse& r) override {
    resp = r;
    return nullptr;
  }
  backend::CallResourceResponse resp;
};

// An endpoint that names no service (a gateway, a local stand-in such as
// the emulator) serves every route of the editor, not only the Data API's.
TEST(RedshiftRoutesTest, EveryRouteReachesAnEndpointThatNamesNoService) {
  backend::DataSourceInstanceSettings settings = Instance(std::string(kCluster));
  auto instance = NewInstance(Context(), settings);
  ASSERT_TRUE(instance.ok()) << instance.error().Message();
  auto* handler = dynamic_cast<backend::CallResourceHandler*>(instance->get());
  ASSERT_NE(handler, nullptr);
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings = settings;
  const Context ctx = backend::WithPluginContext(Context(), pc);
  auto call = [&](std::string path, std::string body = "") {
    backend::CallResourceRequest req;
    req.PluginContext = pc;
    req.Path = path;
    req.Method = body.empty() ? "GET" : "POST";
    req.URL = path;
    req.Body = std::move(body);
    ResponseRecorder rec;
    EXPECT_FALSE(handler->CallResource(ctx, req, rec)) << path;
    return rec.resp;
  };
  auto secrets = call("/secrets");
  ASSERT_EQ(secrets.Status, 200) << secrets.Body;
  EXPECT_NE(secrets.Body.find(R"("name":"vantrel-demo-redshift")"), std::string::npos)
      << secrets.Body;
  auto doc = JsonDocument::Parse(secrets.Body);
  ASSERT_TRUE(doc.ok() && doc->root().Size() == 1) << secrets.Body;
  const std::string arn = doc->root().Elements()[0].Get("arn").StringOr();
  auto secret = call("/secret", Sprintf(R"({"secretARN":"%s"})", arn));
  ASSERT_EQ(secret.Status, 200) << secret.Body;
  EXPECT_EQ(secret.Body, R"({"dbClusterIdentifier":"vantrel-demo","username":"awsuser"})");
  auto clusters = call("/clusters");
  ASSERT_EQ(clusters.Status, 200) << clusters.Body;
  EXPECT_NE(clusters.Body.find(R"("clusterIdentifier":"vantrel-demo")"), std::string::npos)
      << clusters.Body;
  auto workgroups = call("/workgroups");
  ASSERT_EQ(workgroups.Status, 200) << workgroups.Body;
  EXPECT_NE(workgroups.Body.find(R"("workgroupName":"vantrel-serverless")"), std::string::npos)
      << workgroups.Body;
  auto databases = call("/databases", "{}");
  ASSERT_EQ(databases.Status, 200) << databases.Body;
  EXPECT_EQ(databases.Body, R"(["dev","analytics"])");
  if (auto* d = dynamic_cast<instancemgmt::InstanceDisposer*>(instance->get())) d->Dispose();
}

TEST_F(RedshiftEmulatorTest, AbortedAndCancelledStatements) {
  auto d = NewDriver(Instance(std::string(kCluster)));
  ASSERT_TRUE(d.ok()) << d.error().Message();
  auto db = *(*d)->GetAsyncDB();

  // Cancelled by ID: the statement ends ABORTED, which reads as canceled.
  auto id = db->StartQuery(Context(), "SELECT pg_sleep(30)", {});
  ASSERT_TRUE(id.ok()) << id.error().Message();
  ASSERT_TRUE(db->CancelQuery(Context(), *id).ok());
  sqlapi::QueryStatus st = sqlapi::QueryStatus::kUnknown;
  for (int i = 0; i < 100 && st != sqlapi::QueryStatus::kCanceled; ++i) {
    st = db->QueryStatus(Context(), *id).value_or(sqlapi::QueryStatus::kUnknown);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(st, sqlapi::QueryStatus::kCanceled);
  // Only a FINISHED statement counts as cancelled; an ABORTED one reports
  // the service's refusal.
  Error again = db->CancelQuery(Context(), *id);
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find(": error stopping query"), std::string::npos) << again.Message();
  // A finished one may be cancelled again without error.
  auto done = db->StartQuery(Context(), "SELECT 1", {});
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(sqlapi::WaitOnQueryID(Context(), *done, *db).ok());
  EXPECT_TRUE(db->CancelQuery(Context(), *done).ok());

  // A cancelled request cancels the running statement.
  Open(std::string(kCluster));
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(500ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Run("SELECT pg_sleep(30)", ctx);
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error.Message(), "context canceled");
}

// A request that runs out of time, like an alert rule with a timeout,
// leaves nothing running: its statement is cancelled as for a cancelled one.
TEST_F(RedshiftEmulatorTest, ATimedOutRequestCancelsItsStatement) {
  Open(std::string(kCluster));
  auto [ctx, cancel] = Context::WithTimeout(Context(), 1s);
  auto r = Run("SELECT pg_sleep(30), 1 AS deadline_marker", ctx);
  cancel();
  ASSERT_TRUE(r.Error);
  EXPECT_TRUE(Is(r.Error, kDeadlineExceeded)) << r.Error.Message();
  // The pattern is split so that the counting statement does not match it.
  const std::string count =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%deadline_' || 'marker%' "
      "AND state = 'active' AND pid <> pg_backend_pid()";
  std::optional<int64_t> running;
  for (int i = 0; i < 50 && running != 0; ++i) {
    std::this_thread::sleep_for(100ms);
    auto c = Run(count);
    ASSERT_FALSE(c.Error) << c.Error.Message();
    running = c.Frames[0]->field(0).Typed<std::optional<int64_t>>().Get(0);
  }
  EXPECT_EQ(running, 0);
}

// An HTTP time limit of 7 s leaves room for server-side waits of 2 s
// (5 s stay for the exchange itself): statements of a few seconds then
// need status calls, each of them a 2 s wait.
const std::string kShortWaits = std::string(kCluster) + R"(,"timeout":7)";

// Throttled status calls are asked again after a back-off, within the
// request's life: the query still gets its rows, and nothing is cancelled.
TEST_F(RedshiftEmulatorTest, AThrottledStatusCallIsAskedAgainLater) {
  Open(kShortWaits);
  // More shots than the AWS client's own retries of two status calls.
  SetFaults(R"([{"kind":"throttle","operation":"DescribeStatement","count":7}])");
  ResetCalls();
  auto r = Run("SELECT 42::int4 AS answer FROM (SELECT pg_sleep(2.5)) AS pause");
  SetFaults("");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_EQ(r.Frames[0]->field(0).Typed<std::optional<int32_t>>().Get(0), 42);
  EXPECT_EQ(Calls()["CancelStatement"], 0);
}

// A status call that fails for good (a 5xx, a dropped connection, after
// the AWS client's own retries) ends the query with its error, and the
// statement is cancelled first instead of being left to run.
TEST_F(RedshiftEmulatorTest, AFailedStatusCallCancelsTheStatement) {
  Open(kShortWaits);
  for (const std::string kind : {"server_error", "drop"}) {
    const std::string marker = "status_fault_" + kind;
    SetFaults(R"([{"kind":")" + kind + R"(","operation":"DescribeStatement","count":-1}])");
    ResetCalls();
    auto r = Run("SELECT 1 AS " + marker + " FROM (SELECT pg_sleep(20)) AS pause");
    const int64_t cancels = CallsOnce("CancelStatement")["CancelStatement"];
    SetFaults("");
    ASSERT_TRUE(r.Error) << kind;
    EXPECT_NE(r.Error.Message().find("error getting query query status"), std::string::npos)
        << kind << ": " << r.Error.Message();
    EXPECT_EQ(cancels, 1) << kind;
    EXPECT_EQ(RunningAfterAWhile(marker), 0) << kind;
  }
}

// The server-side waits: a statement that ends within the first wait costs
// two calls (ExecuteStatement, GetStatementResult); each further wait
// adds one DescribeStatement.
TEST_F(RedshiftEmulatorTest, AStatementEndingWithinTheFirstWaitCostsTwoCalls) {
  struct Case {
    std::string target;
    std::string sql;
    int64_t describes;
  };
  const Case cases[] = {
      {std::string(kCluster), "SELECT 7::int4 AS v FROM (SELECT pg_sleep(0.3)) AS pause", 0},
      {std::string(kCluster), "SELECT 7::int4 AS v", 0},
      // Waits of 2 s: 4.5 s of run time take two of them after the first.
      {kShortWaits, "SELECT 7::int4 AS v FROM (SELECT pg_sleep(4.5)) AS pause", 2},
  };
  for (const Case& c : cases) {
    Open(c.target);
    ResetCalls();
    auto r = Run(c.sql);
    ASSERT_FALSE(r.Error) << c.sql << ": " << r.Error.Message();
    EXPECT_EQ(r.Frames[0]->field(0).Typed<std::optional<int32_t>>().Get(0), 7);
    auto calls = Calls();
    EXPECT_EQ(calls["ExecuteStatement"], 1) << c.sql;
    EXPECT_EQ(calls["GetStatementResult"], 1) << c.sql;
    EXPECT_EQ(calls["DescribeStatement"], c.describes) << c.sql;
    ds_->Dispose();
    ds_.reset();
  }
  // A statement without a result set: one call, the empty frame.
  Open(std::string(kCluster));
  ResetCalls();
  auto r = Run("CREATE TEMP TABLE vt_waits_ddl (x int)");
  ASSERT_FALSE(r.Error) << r.Error.Message();
  EXPECT_TRUE(r.Frames[0]->fields.empty());
  EXPECT_EQ(Calls(), (std::map<std::string, int64_t>{{"ExecuteStatement", 1}}));
}

// A cancel while a call waits on the server ends it at once and cancels
// the statement: during the start's wait (found again by its ClientToken)
// and during a status call's wait.
TEST_F(RedshiftEmulatorTest, ACancelDuringAWaitCancelsTheStatement) {
  struct Case {
    std::string target;
    std::chrono::milliseconds after;
    std::string marker;
  };
  const Case cases[] = {
      {std::string(kCluster), 500ms, "cancel_in_start"},  // within the first 30 s wait
      {kShortWaits, 3000ms, "cancel_in_status"},          // within the second 2 s wait
  };
  for (const Case& c : cases) {
    Open(c.target);
    ResetCalls();
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::thread canceller([c, cancel = cancel] {
      std::this_thread::sleep_for(c.after);
      cancel();
    });
    auto r = Run("SELECT 1 AS " + c.marker + " FROM (SELECT pg_sleep(30)) AS pause", ctx);
    canceller.join();
    auto calls = CallsOnce("CancelStatement");
    ASSERT_TRUE(r.Error) << c.marker;
    EXPECT_EQ(r.Error.Message(), "context canceled") << c.marker;
    EXPECT_EQ(RunningAfterAWhile(c.marker), 0) << c.marker;
    EXPECT_EQ(calls["CancelStatement"], 1) << c.marker;
    // The lookup by ClientToken repeats the start once.
    EXPECT_EQ(calls["ExecuteStatement"], c.after < 1s ? 2 : 1) << c.marker;
    ds_->Dispose();
    ds_.reset();
  }
}

// An endpoint that refuses the member costs one refused call: the
// statements go on with client-side polling, and the data source does not
// ask again for a while.
TEST_F(RedshiftEmulatorTest, ARefusedMemberFallsBackToPolling) {
  Open(std::string(kCluster));
  SetFaults(R"([{"kind":"refuse_wait"}])");
  ResetCalls();
  for (int i = 0; i < 3; ++i) {
    auto r = Run("SELECT 7::int4 AS v FROM (SELECT pg_sleep(0.2)) AS pause");
    ASSERT_FALSE(r.Error) << r.Error.Message();
    EXPECT_EQ(r.Frames[0]->field(0).Typed<std::optional<int32_t>>().Get(0), 7);
  }
  auto calls = Calls();
  SetFaults("");
  EXPECT_EQ(calls["WaitTimeSecondsRefused"], 1);
  EXPECT_EQ(calls["ExecuteStatement"], 4);  // the refused one and one per query
  EXPECT_GE(calls["DescribeStatement"], 3);
}

// Identical panels opened at once share one statement, and so one waiter
// on it: the service never sees too many waiting requests.
TEST_F(RedshiftEmulatorTest, SharedQueriesKeepOneWaiterPerStatement) {
  Open(kShortWaits);
  ResetCalls();
  std::vector<std::thread> viewers;
  std::vector<backend::DataResponse> answers(8);
  for (int i = 0; i < 8; ++i) {
    viewers.emplace_back([&, i] {
      answers[i] = Run("SELECT 7::int4 AS v FROM (SELECT pg_sleep(3)) AS pause /* shared */");
    });
  }
  for (auto& v : viewers) v.join();
  for (const auto& a : answers) ASSERT_FALSE(a.Error) << a.Error.Message();
  auto calls = Calls();
  EXPECT_EQ(calls["ExecuteStatement"], 1);
  EXPECT_EQ(calls["ActiveWaitingRequestsExceeded"], 0);
  EXPECT_LE(calls["DescribeStatement"], 2);
}

}  // namespace
}  // namespace vt::redshift
