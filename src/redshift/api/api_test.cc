// The Data API client against scripted service clients.
#include "redshift/api/api.h"

#include <gtest/gtest.h>

#include <functional>

#include "aws/protocol/error.h"
#include "core/error_source.h"
#include "redshift/testing/fake_clients.h"

namespace vt::redshift::api {
namespace {

namespace rsd = aws::redshiftdata;
using testing::FakeDataClient;

// GoogleTest builds a new fixture for each TEST_F, so every test starts with fakes that have
// recorded nothing. Within one test the fakes are shared by every API that Make returns, which is
// why loops clear the recorded requests before they index into them.
class APITest : public ::testing::Test {
 protected:
  // The API holds the same fake pointers as the fixture, so a script assigned after Make still
  // takes effect on the next call. The settings are moved into a const copy, so a later change to
  // the caller's Settings does not reach an API already made.
  std::shared_ptr<API> Make(Settings s = Settings()) {
    return std::make_shared<API>(data_, secrets_, clusters_, workgroups_,
                                 std::make_shared<const Settings>(std::move(s)));
  }
  std::shared_ptr<FakeDataClient> data_ = std::make_shared<FakeDataClient>();
  std::shared_ptr<testing::FakeSecretsClient> secrets_ =
      std::make_shared<testing::FakeSecretsClient>();
  std::shared_ptr<testing::FakeClustersClient> clusters_ =
      std::make_shared<testing::FakeClustersClient>();
  std::shared_ptr<testing::FakeWorkgroupsClient> workgroups_ =
      std::make_shared<testing::FakeWorkgroupsClient>();
};

// Keeps an absent field apart from a present but empty one: nullopt prints as a bare dash, an
// empty string as two quotes.
std::string Show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }

// All identifiers are filled in for every case, so a dash in the expected text shows that the two
// flags left the field out, not that its setting was empty.
TEST_F(APITest, TargetFieldsFollowServerlessAndManagedSecret) {
  struct Case {
    bool serverless, secret;
    std::string want;  // cluster workgroup database dbuser secretarn
  };
  // Serverless swaps the cluster for the workgroup, and a managed secret adds the ARN. DbUser is
  // sent in just one combination, a cluster without a secret.
  const Case cases[] = {
      {true, true, "- \"wg\" \"db\" - \"arn\""},
      {true, false, "- \"wg\" \"db\" - -"},
      {false, true, "\"cl\" - \"db\" - \"arn\""},
      {false, false, "\"cl\" - \"db\" \"\" -"},  // an empty DbUser is still sent
  };
  for (const Case& c : cases) {
    Settings s;
    s.ClusterIdentifier = "cl";
    s.WorkgroupName = "wg";
    s.Database = "db";
    s.ManagedSecret.ARN = "arn";
    s.UseServerless = c.serverless;
    s.UseManagedSecret = c.secret;
    s.WithEvent = true;
    // The fake outlives the round, and at(0) below must be this round's request, not the first
    // case's.
    data_->executed.clear();
    ASSERT_TRUE(Make(s)->Execute(Context(), {"", "SELECT 1"}).ok());
    const rsd::ExecuteStatementInput& in = data_->executed.at(0);
    EXPECT_EQ(in.Sql, "SELECT 1");
    EXPECT_TRUE(in.WithEvent);
    const rsd::Target& t = in.target;
    // Joins the five fields in the order of Case::want, so one comparison covers both what is sent
    // and what is left out. The first case gives: - "wg" "db" - "arn".
    EXPECT_EQ(Show(t.ClusterIdentifier) + " " + Show(t.WorkgroupName) + " " + Show(t.Database) +
                  " " + Show(t.DbUser) + " " + Show(t.SecretArn),
              c.want);
  }
}

// Checks both the text of each error and its identity (Is, source), because callers branch on the
// latter. The scripts are replaced step by step on one API, so the order of the blocks matters.
TEST_F(APITest, ExecuteStatusAndStopErrors) {
  auto api = Make();
  data_->execute_fn = [](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
    return Error::New("ThrottlingException: slow down");
  };
  auto exec = api->Execute(Context(), {"", "SELECT 1"});
  ASSERT_FALSE(exec.ok());
  EXPECT_EQ(exec.error().Message(), "error executing query: ThrottlingException: slow down");
  // The kind stays findable in the chain although the message also carries the service's text
  // after it.
  EXPECT_TRUE(Is(exec.error(), kErrExecuteQuery));
  EXPECT_EQ(As<ErrorWithSource>(exec.error())->source(), "downstream");

  struct Case {
    std::string status;
    std::optional<std::string> error;
    bool finished;
    std::string err;
  };
  // Two cases are easy to get wrong: a present but empty Error with STARTED is not a failure, and
  // ABORTED counts as finished without giving an error.
  const Case cases[] = {
      {"PICKED", std::nullopt, false, ""},
      {"STARTED", "", false, ""},
      {"FINISHED", std::nullopt, true, ""},
      {"ABORTED", std::nullopt, true, ""},
      {"FAILED", "ERROR: relation \"x\" does not exist", false,
       "error executing query: ERROR: relation \"x\" does not exist"},
  };
  for (const Case& c : cases) {
    // Captures the loop's case by reference, so this script is valid only during its round; it is
    // replaced before the next Status call after the loop.
    data_->describe_fn = [&](const std::string& id) -> Result<rsd::DescribeStatementOutput> {
      rsd::DescribeStatementOutput out;
      out.Id = id;
      out.Status = c.status;
      out.Error = c.error;
      return out;
    };
    auto st = api->Status(Context(), {"s1"});
    // An empty expected error marks the cases in which Status must succeed.
    if (c.err.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(st->ID, "s1");
      EXPECT_EQ(st->State, c.status);
      EXPECT_EQ(st->Finished, c.finished) << c.status;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_TRUE(Is(st.error(), kErrExecuteQuery));
      EXPECT_EQ(As<ErrorWithSource>(st.error())->source(), "downstream");
      // The statement's own failure, not a failed call: nothing to cancel.
      EXPECT_TRUE(sqlapi::IsStatementFailure(st.error()));
    }
  }
  // A throttled status call stays recognisable once the service's error
  // is only text in the chain.
  data_->describe_fn = [](const std::string&) -> Result<rsd::DescribeStatementOutput> {
    // A typed service error whose code and message become "ThrottlingException: Rate exceeded" in
    // the text checked below.
    return Error(
        std::make_shared<aws::APIError>("ThrottlingException", "Rate exceeded", 400, "r", false));
  };
  auto throttled = api->Status(Context(), {"s1"});
  ASSERT_FALSE(throttled.ok());
  EXPECT_EQ(throttled.error().Message(),
            "error getting query query status: ThrottlingException: Rate exceeded");
  EXPECT_TRUE(sqlapi::IsThrottledCall(throttled.error()));
  // Throttling says that the status call failed, not the statement, which may still be running.
  // The two predicates must therefore not both hold.
  EXPECT_FALSE(sqlapi::IsStatementFailure(throttled.error()));
  data_->describe_fn = [](const std::string&) -> Result<rsd::DescribeStatementOutput> {
    return Error::New("ResourceNotFoundException: Query does not exist.");
  };
  auto st = api->Status(Context(), {"s1"});
  EXPECT_EQ(st.error().Message(),
            "error getting query query status: ResourceNotFoundException: Query does not exist.");
  EXPECT_TRUE(Is(st.error(), kErrQueryStatus));

  // Stop runs on a context of its own, and a finished statement counts as
  // cancelled.
  auto [ctx, cancel] = Context::WithCancel(Context());
  // The caller's context is ended before CancelQuery is called, so a live context inside the fake
  // can only be a different one.
  cancel();
  // Starts as true so that the check below also fails if the cancel script is never reached.
  bool ctx_done = true;
  std::optional<Clock::time_point> deadline;
  data_->cancel_fn = [&](const Context& c, const std::string&) -> Error {
    ctx_done = c.Done();
    deadline = c.Deadline();
    return Error::New(
        "ValidationException: Could not cancel a query that is already in FINISHED state with ID: "
        "s1");
  };
  // The service refuses with an "already in FINISHED state" error, and CancelQuery turns that into
  // success, since nothing is left to stop.
  EXPECT_TRUE(api->CancelQuery(ctx, {}, "s1").ok());
  EXPECT_FALSE(ctx_done);
  ASSERT_TRUE(deadline.has_value());  // its own, short deadline
  // The time left only shrinks after the deadline is set, so this upper bound holds however slowly
  // the test runs.
  EXPECT_LE(*deadline - Clock::now(), sqlapi::kCleanupTimeout);
  data_->cancel_fn = [](const Context&, const std::string&) -> Error {
    return Error::New("ValidationException: bad id");
  };
  Error err = api->Stop({"s1"});
  // Here the service's text comes first and the kind last, the reverse of the order in the execute
  // errors above.
  EXPECT_EQ(err.Message(), "ValidationException: bad id: error stopping query");
  EXPECT_EQ(As<ErrorWithSource>(err)->source(), "downstream");
}

// Each statement carries its own idempotency token. When the request ends
// while ExecuteStatement is in flight, the same call with the same token
// finds the statement the service may have started, and it is cancelled.
TEST_F(APITest, AStatementWhoseAnswerIsLostIsFoundAgainAndCancelled) {
  auto api = Make();
  ASSERT_TRUE(api->Execute(Context(), {"", "SELECT 1"}).ok());
  ASSERT_TRUE(api->Execute(Context(), {"", "SELECT 1"}).ok());
  ASSERT_EQ(data_->executed.size(), 2u);
  EXPECT_EQ(data_->executed[0].ClientToken.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the version digit: 8 digits, a hyphen, 4
  // digits and a hyphen come before it. A '4' means a random UUID.
  EXPECT_EQ(data_->executed[0].ClientToken[14], '4');
  // Equal SQL must still get different tokens, or the second Execute could be answered with the
  // first one's statement.
  EXPECT_NE(data_->executed[0].ClientToken, data_->executed[1].ClientToken);

  // The first round lets the repeated call find the statement; the second lets that call fail too,
  // so no ID is ever learned.
  for (bool found : {true, false}) {
    data_->executed.clear();
    // The 30 seconds are far longer than the test needs; the context ends through cancel, not
    // through its timeout.
    auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(30));
    int calls = 0;
    // cancel is copied by an init capture because it is a structured binding, which a default
    // capture cannot take before C++20. The rest is captured by reference, so calls counts across
    // both invocations.
    data_->execute_fn =
        [&, cancel =
                cancel](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
      if (calls++ == 0) {
        cancel();  // the request ends while the call is in flight
        return Error::New("context canceled");
      }
      if (!found) return Error::New("ThrottlingException: slow down");
      return rsd::ExecuteStatementOutput{"stmt-9"};
    };
    bool cancel_ctx_live = false;
    std::vector<std::string> cancelled;
    // Records whether the context was still live at the moment of the call, since the request's
    // own context has already ended by then.
    data_->cancel_fn = [&](const Context& c, const std::string& id) -> Error {
      cancel_ctx_live = !c.Done();
      cancelled.push_back(id);
      return nullptr;
    };
    auto r = api->Execute(ctx, {"", "SELECT pg_sleep(60)"});
    ASSERT_FALSE(r.ok());
    // The caller sees the failure of the first call in both rounds; the throttling error of the
    // repeated one is not reported.
    EXPECT_EQ(r.error().Message(), "error executing query: context canceled");
    // Exactly two: the original and one repeat. A failed repeat is not tried again.
    ASSERT_EQ(data_->executed.size(), 2u) << found;
    // The equal token is what makes the repeat a lookup: with a new one the service would start a
    // second statement.
    EXPECT_EQ(data_->executed[1].ClientToken, data_->executed[0].ClientToken);
    EXPECT_EQ(data_->executed[1].Sql, "SELECT pg_sleep(60)");
    // Without an ID there is nothing to cancel, so the second round expects no cancel call at all.
    EXPECT_EQ(cancelled, found ? std::vector<std::string>{"stmt-9"} : std::vector<std::string>{});
    if (found) {
      EXPECT_TRUE(cancel_ctx_live);
    }
  }
  // A request that had ended before sends nothing.
  data_->executed.clear();
  // This context is done before Execute starts, so no statement can have been started and the
  // lookup is skipped as well.
  auto [ended, end] = Context::WithCancel(Context());
  end();
  EXPECT_FALSE(api->Execute(ended, {"", "SELECT 1"}).ok());
  EXPECT_TRUE(data_->executed.empty());
}

// The fake keys its pages by the token asked for, with "" as the first page; each page holds its
// entries and the token of the next one.
TEST_F(APITest, ListingsFollowTokens) {
  Settings s;
  s.ClusterIdentifier = "cl";
  s.Database = "db";
  auto api = Make(s);
  data_->databases[""] = {{"dev", "analytics"}, "t1"};
  data_->databases["t1"] = {{"x"}, std::nullopt};
  EXPECT_EQ(*api->Databases(Context(), {}), (std::vector<std::string>{"dev", "analytics", "x"}));
  // The follow-up request must carry the token and also repeat the target, as the next line
  // checks.
  EXPECT_EQ(data_->list_in.at(1).NextToken, "t1");
  EXPECT_EQ(data_->list_in.at(1).target.ClusterIdentifier, std::optional<std::string>("cl"));

  data_->schemas[""] = {{"public"}, std::nullopt};
  EXPECT_EQ(*api->Schemas(Context(), {}), std::vector<std::string>{"public"});

  // The second entry has no name and must be skipped without ending the listing, so the result is
  // "a" from this page and "b" from the next.
  data_->tables[""] = {{{std::string("a"), {}, {}}, {std::nullopt, {}, {}}}, "t1"};
  data_->tables["t1"] = {{{std::string("b"), {}, {}}}, std::nullopt};
  EXPECT_EQ(*api->Tables(Context(), {}), (std::vector<std::string>{"a", "b"}));
  // Without a "schema" option, Tables falls back to "public".
  EXPECT_EQ(data_->tables_in.at(0).SchemaPattern, std::optional<std::string>("public"));
  ASSERT_TRUE(api->Tables(Context(), {{"schema", "sales"}}).ok());
  // The table pages still span two requests, so back() is the second page's request, which shows
  // that the pattern is kept while paging.
  EXPECT_EQ(data_->tables_in.back().SchemaPattern, std::optional<std::string>("sales"));

  data_->columns[""] = {{{std::string("id"), std::string("int4"), 0}, {std::nullopt, {}, 0}},
                        std::nullopt};
  EXPECT_EQ(*api->Columns(Context(), {{"table", "t"}}), std::vector<std::string>{"id"});
  // Columns has no such fallback: a missing "schema" option is sent as a present, empty string.
  EXPECT_EQ(data_->columns_in.at(0).Schema, std::optional<std::string>(""));
  EXPECT_EQ(data_->columns_in.at(0).Table, std::optional<std::string>("t"));

  // An error on a later page: no partial result.
  data_->databases["t1"] = {{"x"}, "t2"};
  data_->list_error = Error::New("DatabaseConnectionException: nope");
  EXPECT_EQ(api->Databases(Context(), {}).error(), data_->list_error);
}

// Every listing ends on an empty NextToken, and fails (without a partial
// result) on a repeated one, instead of asking for the same page forever.
TEST_F(APITest, ListingsEndOnEmptyTokensAndFailOnRepeatedOnes) {
  auto api = Make();
  using Names = Result<std::vector<std::string>>;
  // One row per paged operation: op is the prefix expected in the error, page scripts the answer
  // for one token, and list runs the operation and reduces its result to names.
  struct Listing {
    std::string op;
    std::function<void(const std::string& token, const std::string& next)> page;
    std::function<Names()> list;
  };
  const std::vector<Listing> listings = {
      {"ListDatabases",
       [&](const std::string& t, const std::string& n) {
         // The name is derived from the token, so the result shows which pages were read: "" gives
         // "n" and "t1" gives "nt1".
         data_->databases[t] = {{"n" + t}, n};
       },
       [&] { return api->Databases(Context(), {}); }},
      {"ListSchemas",
       [&](const std::string& t, const std::string& n) {
         data_->schemas[t] = {{"n" + t}, n};
       },
       [&] { return api->Schemas(Context(), {}); }},
      {"ListTables",
       [&](const std::string& t, const std::string& n) {
         data_->tables[t] = {{{"n" + t, {}, {}}}, n};
       },
       [&] { return api->Tables(Context(), {}); }},
      {"DescribeTable",
       [&](const std::string& t, const std::string& n) {
         data_->columns[t] = {{{"n" + t, {}, 0}}, n};
       },
       [&] { return api->Columns(Context(), {}); }},
      {"ListSecrets",
       [&](const std::string& t, const std::string& n) {
         secrets_->pages[t] = {{{"n" + t, "arn"}}, n};
       },
       [&]() -> Names {
         // Secrets returns records, so they are reduced to names to fit the shared signature; an
         // error leaves the lambda here and reaches the same checks as the other listings.
         VT_ASSIGN_OR_RETURN(auto secrets, api->Secrets(Context()));
         std::vector<std::string> names;
         for (const ManagedSecret& s : secrets) names.push_back(s.Name);
         return names;
       }},
  };
  for (const Listing& l : listings) {
    l.page("", "t1");
    // The next token is present but empty, not absent, and must end the listing just as nullopt
    // does.
    l.page("t1", "");
    Names names = l.list();
    ASSERT_TRUE(names.ok()) << l.op << ": " << names.error().Message();
    EXPECT_EQ(*names, (std::vector<std::string>{"n", "nt1"})) << l.op;

    // The page for "t1" now names itself as the next one: the first request yields "t1", the
    // second yields "t1" again, and the listing must stop there with an error.
    l.page("t1", "t1");
    names = l.list();
    ASSERT_FALSE(names.ok()) << l.op;
    EXPECT_EQ(names.error().Message(),
              l.op + ": pagination did not advance: the service repeated a NextToken");
  }
}

TEST_F(APITest, RegionsNeedNoCall) {
  auto r = Make()->Regions(Context());
  ASSERT_TRUE(r.ok());
  // Having no regions to offer is a successful empty answer, not an error.
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(data_->Calls().empty());
}

TEST_F(APITest, SecretsAndSecret) {
  auto api = Make();
  secrets_->pages[""] = {
      {{std::string("s1"), std::string("arn1")}, {std::string("noarn"), std::nullopt}}, "n"};
  secrets_->pages["n"] = {{{std::string("s2"), std::string("arn2")}}, std::nullopt};
  auto list = api->Secrets(Context());
  ASSERT_TRUE(list.ok());
  // Three entries over two pages become two, because the one without an ARN is dropped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "s2");
  // The listing is narrowed by the service itself, to secrets that carry this tag key.
  EXPECT_EQ(secrets_->list_in.at(0).Filters.at(0).Key, "tag-key");
  EXPECT_EQ(secrets_->list_in.at(0).Filters.at(0).Values,
            std::vector<std::string>{"RedshiftQueryOwner"});

  std::string asked;
  secrets_->get_fn =
      [&](const std::string& id) -> Result<aws::secretsmanager::GetSecretValueOutput> {
    asked = id;
    // Holds more than the result may expose: the password and the engine must not reappear in the
    // JSON written below.
    return aws::secretsmanager::GetSecretValueOutput{
        R"({"username":"awsuser","password":"hunter2","dbClusterIdentifier":"c1","engine":"redshift"})"};
  };
  // A request's own HTTP middlewares (its HAR recorder) never see the
  // answer, which holds the password.
  auto recorder = httpclient::NamedMiddlewareFunc(
      "recorder", [](const httpclient::Options&, std::shared_ptr<httpclient::RoundTripper> next) {
        // Returns the next tripper unchanged; the middleware exists only to be counted by the
        // fake.
        return next;
      });
  auto secret = api->Secret(httpclient::WithContextualMiddleware(Context(), {recorder}),
                            {{"secretARN", "arn1"}});
  ASSERT_TRUE(secret.ok());
  // The recorder was attached to the caller's context, so a count of zero shows that the call ran
  // on a context without it.
  EXPECT_EQ(secrets_->get_ctx_middlewares, 0u);
  EXPECT_EQ(asked, "arn1");
  EXPECT_EQ(secret->DBUser, "awsuser");
  EXPECT_EQ(secret->ClusterIdentifier, "c1");
  JsonWriter w;
  WriteJSON(w, *secret);
  EXPECT_EQ(w.str(), R"({"dbClusterIdentifier":"c1","username":"awsuser"})");

  secrets_->get_fn = [](const std::string&) -> Result<aws::secretsmanager::GetSecretValueOutput> {
    // An answer with no secret string at all gets its own error instead of a JSON parse error.
    return aws::secretsmanager::GetSecretValueOutput{};
  };
  EXPECT_EQ(api->Secret(Context(), {}).error().Message(), "missing secret content");
  secrets_->get_fn = [](const std::string&) -> Result<aws::secretsmanager::GetSecretValueOutput> {
    // The JSON breaks off after the password, so parsing fails while the password is in the input;
    // the error text must not quote that input.
    return aws::secretsmanager::GetSecretValueOutput{std::string(R"({"password":"hunter2",)")};
  };
  auto bad = api->Secret(Context(), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().find("hunter2"), std::string::npos);
}

TEST_F(APITest, ClustersAndWorkgroupsKeepCompleteEntries) {
  aws::redshift::DescribeClustersOutput clusters;
  // Only c1 is complete. The others each lack one part: c2 the endpoint, c3 the port, c4 the
  // database name.
  clusters.Clusters = {
      {std::string("c1"), aws::Endpoint{std::string("c1.local"), 5439}, std::string("dev")},
      {std::string("c2"), std::nullopt, std::string("dev")},
      {std::string("c3"), aws::Endpoint{std::string("c3.local"), std::nullopt}, std::string("dev")},
      {std::string("c4"), aws::Endpoint{std::string("c4.local"), 5439}, std::nullopt},
  };
  clusters_->answer = clusters;
  auto got = Make()->Clusters(Context());
  ASSERT_TRUE(got.ok());
  // Asserted rather than expected, because at(0) below needs the entry.
  ASSERT_EQ(got->size(), 1u);
  JsonWriter w;
  WriteJSON(w, got->at(0));
  EXPECT_EQ(
      w.str(),
      R"({"clusterIdentifier":"c1","endpoint":{"address":"c1.local","port":5439},"database":"dev"})");

  aws::redshiftserverless::ListWorkgroupsOutput wgs;
  // The second workgroup has an endpoint but no name, so it is dropped.
  wgs.workgroups = {{std::string("w1"), aws::Endpoint{std::string("w1.local"), 5439}},
                    {std::nullopt, aws::Endpoint{std::string("x"), 1}}};
  workgroups_->answer = wgs;
  auto w2 = Make()->Workgroups(Context());
  ASSERT_TRUE(w2.ok());
  ASSERT_EQ(w2->size(), 1u);
  EXPECT_EQ(w2->at(0).WorkgroupName, "w1");
  // The scripted workgroups carry no database, so the field stays empty and does not disqualify
  // the entry, unlike a cluster without one.
  EXPECT_EQ(w2->at(0).Database, "");
}

}  // namespace
}  // namespace vt::redshift::api
