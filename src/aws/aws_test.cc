// Unit tests of the AWS layer that need no network: shared files and
// profiles, endpoint resolution, error parsing, retry policy and the
// credentials cache.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "aws/config.h"
#include "aws/credentials/shared_files.h"
#include "aws/credentials/sources.h"
#include "aws/defaults/load.h"
#include "aws/endpoints/endpoints.h"
#include "aws/protocol/error.h"
#include "aws/protocol/retry.h"
#include "aws/services/clients.h"
#include "aws/services/paginators.h"
#include "aws/services/redshiftdata.h"
#include "core/format.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/provider.h"

namespace vt::aws {
namespace {

using namespace std::chrono_literals;

// Parses a config file and then a credentials file into the same SharedConfig, so the checks cover
// both the reading of each file and the way their sections combine.
TEST(SharedFilesTest, SectionsCommentsAndPrecedence) {
  SharedConfig cfg;
  // An Error that tests false means success, hence ASSERT_FALSE. The text mixes the forms a config
  // file may hold: an inline comment, a "profile " prefix, an indented setting nested under an
  // empty "s3 =", and a section that is neither "default" nor a prefixed profile.
  ASSERT_FALSE(ParseSharedFile(
      "# comment\n[default]\nregion = eu-west-1 ; inline\n"
      "[profile dev]\nrole_arn=arn:aws:iam::1:role/x\ns3 =\n  max_concurrent_requests = 5\n"
      "source_profile = base\n[sso-session corp]\nsso_region = us-east-1\n"
      "[notaprofile]\nregion = xx-1\n",
      "config", SharedFileKind::kConfig, &cfg));
  // Credentials files name profiles without the "profile " prefix, so "[dev]" here must land in
  // the same entry as "[profile dev]" above. The "\r\n" endings must not leave a stray "\r" on the
  // values.
  ASSERT_FALSE(
      ParseSharedFile("[default]\r\naws_access_key_id = AK\r\naws_secret_access_key = S#K\r\n"
                      "[dev]\nregion = us-west-2\n",
                      "credentials", SharedFileKind::kCredentials, &cfg));
  ASSERT_NE(cfg.Find("default"), nullptr);
  EXPECT_EQ(cfg.Find("default")->at("region"), "eu-west-1");
  EXPECT_EQ(cfg.Find("default")->at("aws_secret_access_key"),
            "S#K");  // no inline comments in credentials
  // Comes from the config file and must survive the later parse: the second file adds its keys to
  // the section instead of replacing it.
  EXPECT_EQ(cfg.Find("dev")->at("source_profile"), "base");
  // The indented line belongs to "s3", so it must not show up as a property of the profile itself.
  EXPECT_EQ(cfg.Find("dev")->count("max_concurrent_requests"), 0u);
  EXPECT_EQ(cfg.Find("dev")->at("region"), "us-west-2");
  // In a config file such a section needs the "profile " prefix. Without it the section is
  // dropped, and the parse still succeeds.
  EXPECT_EQ(cfg.Find("notaprofile"), nullptr);
  // Session sections are kept under their full header text, which holds them apart from profile
  // names.
  EXPECT_NE(cfg.Find("sso-session corp"), nullptr);
}

TEST(SharedFilesTest, MalformedFilesNameTheLineNotTheValue) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"[default\nregion=x\n", "f:1: section header without closing ']'"},
      {"region = x\n", "f:1: property outside of any section"},
      {"[default]\naws_secret_access_key SECRETVALUE\n", "f:2: expected \"key = value\""},
      {"[default]\n= value\n", "f:2: property without a name"},
      {"[]\n", "f:1: empty section name"},
  };
  for (const Case& c : cases) {
    // A fresh config for each case, so that no section of an earlier text is left to influence the
    // next one.
    SharedConfig cfg;
    Error err = ParseSharedFile(c.text, "f", SharedFileKind::kCredentials, &cfg);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want);
    // Matters for the third case, whose text holds SECRETVALUE on the line that fails: the message
    // may say what was expected but not quote the line, since messages can end up in logs.
    EXPECT_EQ(err.Message().find("SECRETVALUE"), std::string::npos);
  }
}

// Runs LoadDefaultConfig on files in a temporary directory and on an environment built from a map.
// Tests state their input through Load and look at either the returned Config or the error.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/vt-aws-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The directory still holds the files written by Load, and rmdir would refuse a directory that
  // is not empty.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  // Writes both files, points the environment at them and loads. `env` is taken by value because
  // the entries below are added to it; they replace entries of the same name from the caller.
  // Without `creds` the credentials file exists but is empty.
  Result<Config> Load(std::map<std::string, std::string> env, const std::string& config,
                      const std::string& creds = "") {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before anything reads it. Opening it truncates the file, so a second Load in the same test
    // starts from its own text.
    std::ofstream(dir_ + "/config") << config;
    std::ofstream(dir_ + "/credentials") << creds;
    env["AWS_CONFIG_FILE"] = dir_ + "/config";
    env["AWS_SHARED_CREDENTIALS_FILE"] = dir_ + "/credentials";
    // Keeps a path derived from the home directory inside the temporary one, away from the files
    // of whoever runs the tests.
    env["HOME"] = dir_;
    // Takes instance metadata out of the credential chain, so a test without any source ends in an
    // error instead of a network call.
    env["AWS_EC2_METADATA_DISABLED"] = "true";
    // The option function captures by reference, which is fine for a function that is used during
    // this call. Returning nullptr reports success.
    return LoadDefaultConfig(Context::Background(), {[&](LoadOptions& o) -> Error {
                               o.Env = Environment::FromMap(env);
                               o.HTTPClient = http_;
                               return nullptr;
                             }});
  }
  std::string dir_;
  // Nothing assigns it, so the loads here run with a null client.
  std::shared_ptr<httpclient::Client> http_;  // never reached in these tests
};

TEST_F(LoadTest, RegionAndEndpointResolution) {
  const std::string config =
      "[default]\nregion = eu-west-1\n[profile gov]\nregion = us-gov-west-1\nuse_fips_endpoint = "
      "true\n";
  // The cases fix the precedence: AWS_REGION beats AWS_DEFAULT_REGION, which beats the profile's
  // region. The FIPS setting works alike: "gov" turns it on, and AWS_USE_FIPS_ENDPOINT=false turns
  // it off again. The endpoint URL is kept as written, trailing slash included, and the ignore
  // variable leaves it empty.
  struct Case {
    std::map<std::string, std::string> env;
    std::string region;
    bool fips;
    std::string base;
  } cases[] = {
      {{}, "eu-west-1", false, ""},
      {{{"AWS_DEFAULT_REGION", "ap-south-1"}}, "ap-south-1", false, ""},
      {{{"AWS_REGION", "us-west-2"}, {"AWS_DEFAULT_REGION", "ap-south-1"}}, "us-west-2", false, ""},
      {{{"AWS_PROFILE", "gov"}}, "us-gov-west-1", true, ""},
      {{{"AWS_USE_FIPS_ENDPOINT", "false"}, {"AWS_PROFILE", "gov"}}, "us-gov-west-1", false, ""},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1234/"}},
       "eu-west-1",
       false,
       "http://127.0.0.1:1234/"},
      {{{"AWS_ENDPOINT_URL", "http://127.0.0.1:1234"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "eu-west-1",
       false,
       ""},
  };
  for (const Case& c : cases) {
    auto cfg = Load(c.env, config);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->Region, c.region);
    EXPECT_EQ(cfg->UseFIPSEndpoint, c.fips);
    EXPECT_EQ(cfg->BaseEndpoint, c.base);
  }
  // The end of the variable's name matches the last field of the ServiceInfo below, REDSHIFT_DATA,
  // which ties the override to that one service.
  auto per_service = Load({{"AWS_ENDPOINT_URL_REDSHIFT_DATA", "http://127.0.0.1:9/data"}}, config);
  ASSERT_TRUE(per_service.ok());
  auto ep = ResolveEndpoint(*per_service,
                            {"Redshift Data", "redshift-data", "redshift-data", "REDSHIFT_DATA"});
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->url, "http://127.0.0.1:9/data");
  // STS has no override of its own here, so it gets the regular host, with the region from the
  // default profile.
  auto other = ResolveEndpoint(*per_service, {"STS", "sts", "sts", "STS"});
  EXPECT_EQ(other->url, "https://sts.eu-west-1.amazonaws.com");

  // Signed requests never travel in clear to another host.
  for (const char* var : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_STS"}) {
    auto clear = Load({{var, "http://10.1.2.3:1234"}}, config);
    ASSERT_FALSE(clear.ok()) << var;
    EXPECT_NE(clear.error().Message().find("plain http is allowed only to a loopback address"),
              std::string::npos)
        << clear.error().Message();
  }
}

// Covers profiles that cannot yield credentials. Those errors must come from the load, while a
// setup with no source at all must load and fail at the first Retrieve.
TEST_F(LoadTest, BadProfilesEndInClearErrors) {
  // "a" and "b" name each other as source, "half" lacks its secret key, "orphan" has a role but
  // nothing to assume it with, "src" points to a profile that does not exist, and "weird" names an
  // unknown source.
  const std::string config =
      "[profile a]\nrole_arn = arn:aws:iam::123456789012:role/a\nsource_profile = b\n"
      "[profile b]\nrole_arn = arn:aws:iam::123456789012:role/b\nsource_profile = a\n"
      "[profile half]\naws_access_key_id = AK\n"
      "[profile orphan]\nrole_arn = arn:aws:iam::123456789012:role/o\n"
      "[profile src]\nrole_arn = arn:aws:iam::123456789012:role/o\nsource_profile = ghost\n"
      "[profile weird]\nrole_arn = arn:aws:iam::123456789012:role/o\ncredential_source = Moon\n";
  // The whole message is compared. For "src" it names the missing "ghost", not the profile that
  // was selected, and a missing AWS_PROFILE ("nosuch") is worded differently from a missing
  // source_profile.
  struct Case {
    std::string profile, want;
  } cases[] = {
      {"a", "profile chain loop: a -> b -> a"},
      {"half", "profile \"half\": aws_access_key_id without aws_secret_access_key"},
      {"orphan",
       "profile \"orphan\": role_arn needs source_profile, credential_source or "
       "web_identity_token_file"},
      {"src", "profile \"ghost\" not found in the shared config files"},
      {"weird", "profile \"weird\": unknown credential_source \"Moon\""},
      {"nosuch", "failed to get shared config profile, nosuch"},
  };
  for (const Case& c : cases) {
    auto cfg = Load({{"AWS_PROFILE", c.profile}}, config);
    ASSERT_FALSE(cfg.ok()) << c.profile;
    EXPECT_EQ(cfg.error().Message(), c.want);
  }
  // No profile is selected, yet a file that does not parse fails the load. The message gives the
  // full path and the line.
  auto malformed = Load({}, "[default\n");
  ASSERT_FALSE(malformed.ok());
  EXPECT_NE(malformed.error().Message().find(dir_ + "/config:1:"), std::string::npos);

  // No source at all: a clear error on first use, and no network.
  auto none = Load({}, "");
  // Loading has to succeed without credentials, because they are looked up on Retrieve. A caller
  // that never signs a request is not stopped here.
  ASSERT_TRUE(none.ok());
  auto creds = none->Credentials->Retrieve(Context::Background());
  ASSERT_FALSE(creds.ok());
  EXPECT_NE(creds.error().Message().find("no AWS credentials found"), std::string::npos);
}

// Shows which source wins when several could answer: keys in the environment beat the default
// profile, but a profile selected by AWS_PROFILE beats the keys in the environment.
TEST_F(LoadTest, SourceOrder) {
  const std::string creds =
      "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = s\n"
      "[named]\naws_access_key_id = NAMEDKEY\naws_secret_access_key = s\naws_session_token = t\n";
  // Gives "access key/session token", or the error text so that a failed comparison prints the
  // cause. A source without a token leaves the slash at the end, as in "FILEKEY/".
  auto key = [&](std::map<std::string, std::string> env) {
    auto cfg = Load(env, "", creds);
    if (!cfg.ok()) return cfg.error().Message();
    auto v = cfg->Credentials->Retrieve(Context::Background());
    return v.ok() ? v->keys.access_key_id + "/" + v->keys.session_token : v.error().Message();
  };
  EXPECT_EQ(key({}), "FILEKEY/");
  EXPECT_EQ(key({{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                 {"AWS_SECRET_ACCESS_KEY", "s"},
                 {"AWS_SESSION_TOKEN", "et"}}),
            "ENVKEY/et");
  // Both sources are complete here, so the result shows precedence and not a fallback. The token
  // "t" shows that the whole set comes from the named profile.
  EXPECT_EQ(key({{"AWS_ACCESS_KEY_ID", "ENVKEY"},
                 {"AWS_SECRET_ACCESS_KEY", "s"},
                 {"AWS_PROFILE", "named"}}),
            "NAMEDKEY/t");
}

// A profile whose credentials are SSO fails only when it is the source
// the chain chose; as the default profile it is passed over for the next
// source.
TEST_F(LoadTest, SSOProfilesFailOnlyWhenChosen) {
  // The default profile has SSO credentials and also a region. "viasso" has none of its own and
  // reaches the SSO profile through source_profile.
  const std::string config =
      "[default]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = r\n"
      "region = eu-west-1\n"
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\n"
      "[profile viasso]\nrole_arn = arn:aws:iam::123456789012:role/x\nsource_profile = default\n";
  // The same text is expected in two places: as the whole error of a load, and as the first part
  // of a later Retrieve error.
  const std::string chosen =
      "profile \"default\" uses SSO credentials, which this plugin does not support";
  // The prefix tells at which stage the outcome came about. That is the point of this test: an SSO
  // profile that was chosen fails the load, one that was passed over can surface on Retrieve at
  // the latest.
  auto retrieve = [&](std::map<std::string, std::string> env) -> std::string {
    auto cfg = Load(env, config);
    if (!cfg.ok()) return "load: " + cfg.error().Message();
    auto v = cfg->Credentials->Retrieve(Context::Background());
    return v.ok() ? "keys: " + v->keys.access_key_id : "retrieve: " + v.error().Message();
  };
  // Another source of the chain is configured: it is chosen.
  EXPECT_EQ(retrieve({{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}}),
            "keys: ENVKEY");
  // rfind(text, 0) == 0 means "starts with"; what follows is the reason the file could not be
  // read. The file does not exist, so failing on it proves that the web identity source was picked
  // over the SSO profile.
  EXPECT_EQ(retrieve({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir_ + "/no-token"},
                      {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/w"}})
                .rfind("retrieve: failed to read web identity token file " + dir_ + "/no-token", 0),
            0u);
  // Nothing else: the error says why the profile was passed over.
  std::string none = retrieve({});
  // The error must lead with why the profile was passed over. Otherwise the user would read only
  // that no credentials were found, although a profile is configured.
  EXPECT_EQ(none.rfind("retrieve: " + chosen + ", and no other credential source answered: ", 0),
            0u)
      << none;
  EXPECT_NE(none.find("no AWS credentials found"), std::string::npos) << none;
  // Chosen explicitly, or as the source of a role: a clear error at once.
  EXPECT_EQ(retrieve({{"AWS_PROFILE", "default"}}), "load: " + chosen);
  // The selected profile is "viasso", but the message names "default", the profile that really
  // holds the SSO settings.
  EXPECT_EQ(retrieve({{"AWS_PROFILE", "viasso"}}), "load: " + chosen);
  // The profile's other settings still apply.
  auto cfg = Load({{"AWS_ACCESS_KEY_ID", "K"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, config);
  ASSERT_TRUE(cfg.ok());
  // Being passed over as a credential source does not remove the profile from the other lookups:
  // its region is still used next to the keys from the environment.
  EXPECT_EQ(cfg->Region, "eu-west-1");
}

// Checks the host names built from a region when no endpoint is configured, and the inputs for
// which no host may be built.
TEST(EndpointsTest, PartitionsAndFips) {
  ServiceInfo data{"Redshift Data", "redshift-data", "redshift-data", "REDSHIFT_DATA"};
  // FIPS adds "-fips" to the service label, and China regions end in ".com.cn". Asking for FIPS in
  // China is an error rather than a silent use of the ordinary endpoint. The region becomes part
  // of the host name, so an empty one, or one with dots and a slash that would change the host, is
  // refused.
  struct Case {
    std::string region;
    bool fips;
    std::string want;
  } cases[] = {
      {"us-east-1", false, "https://redshift-data.us-east-1.amazonaws.com"},
      {"us-east-1", true, "https://redshift-data-fips.us-east-1.amazonaws.com"},
      {"cn-north-1", false, "https://redshift-data.cn-north-1.amazonaws.com.cn"},
      {"us-gov-west-1", true, "https://redshift-data-fips.us-gov-west-1.amazonaws.com"},
      {"cn-north-1", true, "error"},
      {"", false, "error"},
      {"us-east-1.evil.com/", false, "error"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Region = c.region;
    cfg.UseFIPSEndpoint = c.fips;
    auto ep = ResolveEndpoint(cfg, data);
    // "error" stands for any failure; the message is not compared here.
    EXPECT_EQ(ep.ok() ? ep->url : "error", c.want) << c.region;
  }
  Config cfg;
  cfg.Region = "us-east-1";
  // Set directly on the Config, without the checks of a load, so ResolveEndpoint has to refuse the
  // scheme by itself.
  cfg.BaseEndpoint = "ftp://x";
  EXPECT_FALSE(ResolveEndpoint(cfg, data).ok());
}

// Covers error bodies in JSON and in the XML of the query protocol, including bodies cut off
// halfway.
TEST(ErrorParsingTest, JsonQueryAndTruncatedBodies) {
  // The body's type carries a namespace; the code is the part after '#', so
  // "com.amazonaws#ValidationException" gives "ValidationException".
  Error j = ParseJSONError(
      400, "", "rid-1", R"({"__type":"com.amazonaws#ValidationException","message":"bad thing"})");
  const APIError* a = AsAPIError(j);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->code(), "ValidationException");
  EXPECT_EQ(j.Message(), "ValidationException: bad thing");
  EXPECT_FALSE(a->retryable());
  // Here the code comes from the second argument, and the part from ':' on is dropped. The
  // temporary Error lives until the end of the full expression, so the pointer can be used inside
  // it but should not be stored.
  EXPECT_EQ(AsAPIError(ParseJSONError(400, "ThrottlingException:http://x", "", "{}"))->code(),
            "ThrottlingException");
  // An empty body is enough when the second argument already gives the code.
  EXPECT_TRUE(AsAPIError(ParseJSONError(400, "ThrottlingException", "", ""))->throttling());

  // The body ends inside the string "Internal". That fragment must not be taken for an error code;
  // the message falls back to the HTTP status, and it is the 503 that makes the error retryable.
  Error trunc = ParseJSONError(503, "", "rid", R"({"__type":"Internal)");
  EXPECT_EQ(trunc.Message(), "HTTP status 503 with an unreadable error body (malformed JSON)");
  EXPECT_TRUE(AsAPIError(trunc)->retryable());

  // The request id argument of the JSON parser has no counterpart here: the id "r-9" is read from
  // the RequestId element, which sits beside Error and not within it.
  Error q =
      ParseQueryError(403, "",
                      "<ErrorResponse><Error><Type>Sender</Type><Code>SignatureDoesNotMatch</Code>"
                      "<Message>no</Message></Error><RequestId>r-9</RequestId></ErrorResponse>");
  EXPECT_EQ(q.Message(), "SignatureDoesNotMatch: no");
  EXPECT_EQ(AsAPIError(q)->request_id(), "r-9");
  // A signature covers the request time, so a wrong local clock can be the cause of this code.
  EXPECT_TRUE(IsClockSkewCode(AsAPIError(q)->code()));
  EXPECT_EQ(ParseQueryError(500, "", "<ErrorResponse><Error><Code>Inter").Message(),
            "HTTP status 500 with an unreadable error body (malformed XML)");
}

// Goes through the three parts of a retry decision: which class an error falls in, how long to
// wait, and whether the quota still allows a retry.
TEST(RetryTest, ClassesBackoffAndQuota) {
  EXPECT_EQ(ClassifyRetry(ParseJSONError(400, "ThrottlingException", "", "")),
            RetryClass::kThrottle);
  EXPECT_EQ(ClassifyRetry(ParseJSONError(500, "InternalServerException", "", "")),
            RetryClass::kTransient);
  EXPECT_EQ(ClassifyRetry(ParseJSONError(400, "ValidationException", "", "")), RetryClass::kNo);
  EXPECT_EQ(ClassifyRetry(kCanceled), RetryClass::kNo);
  // The deadline must be recognised through the wrapping. If it were not, a call would be retried
  // after its caller's time had run out.
  EXPECT_EQ(ClassifyRetry(Wrap(kDeadlineExceeded, "x")), RetryClass::kNo);
  EXPECT_EQ(ClassifyRetry(SysError("read", ECONNRESET)), RetryClass::kTimeout);
  EXPECT_EQ(ClassifyRetry(NoRetry(Error::New("no keys"))), RetryClass::kNo);

  // The last argument scales the wait: 1.0 gives the full wait and 0.0 none. The first throttling
  // wait that fits the next line is 500 ms, doubled twice by attempt 3: 500 * 4 = 2000 ms. By
  // attempt 30 the doubling is far beyond the limit, so the 20 s cap applies.
  EXPECT_EQ(Backoff(1, RetryClass::kTransient, 20s, 1.0), 100ms);
  EXPECT_EQ(Backoff(3, RetryClass::kThrottle, 20s, 1.0), 2000ms);
  EXPECT_EQ(Backoff(30, RetryClass::kThrottle, 20s, 1.0), 20s);
  EXPECT_EQ(Backoff(2, RetryClass::kTransient, 20s, 0.0), 0ms);

  RetryOptions o;
  // Chosen so that one timeout retry fits and nothing after it: 12 - 10 leaves 2, less than the 5
  // a throttling retry costs.
  o.quota_capacity = 12;
  RetryQuota q(o);
  int taken = 0;
  EXPECT_TRUE(q.Acquire(RetryClass::kTimeout, &taken));
  EXPECT_EQ(taken, 10);
  EXPECT_FALSE(q.Acquire(RetryClass::kThrottle, &taken));  // 2 left, a retry costs 5
  // Gives back far more than was taken: 2 + 100 would be 102, and the quota stops at 12.
  q.Release(100);
  EXPECT_EQ(q.available(), 12);  // never above the capacity
}

// The instance metadata exchanges (session token, keys) never pass the
// per-request middlewares of the caller's context, even without a cache.
TEST(IMDSCredentialsTest, FetchesSkipTheRequestsOwnMiddlewares) {
  // Stands in for the metadata service on loopback. The provider has to fetch a session token,
  // then the role name, then the keys of that role.
  httplib::Server srv;
  srv.set_keep_alive_max_count(1);  // lets stop() return at once
  srv.Put("/latest/api/token", [](const httplib::Request&, httplib::Response& w) {
    w.set_content("imds-session-token", "text/plain");
  });
  srv.Get(
      "/latest/meta-data/iam/security-credentials/",
      [](const httplib::Request&, httplib::Response& w) { w.set_content("role", "text/plain"); });
  srv.Get("/latest/meta-data/iam/security-credentials/role", [](const httplib::Request& r,
                                                                httplib::Response& w) {
    // The keys are handed out only for the token issued above, so receiving AKIMDS also proves
    // that the provider passed the token on.
    if (r.get_header_value("X-Aws-Ec2-Metadata-Token") != "imds-session-token") {
      w.status = 401;
      return;
    }
    w.set_content(R"({"Code":"Success","AccessKeyId":"AKIMDS","SecretAccessKey":"imds-secret",)"
                  R"("Token":"imds-token","Expiration":"2099-01-01T00:00:00Z"})",
                  "application/json");
  });
  // The port is chosen by the system and bound before the thread starts, so it is known here and
  // cannot clash with another test's.
  int port = srv.bind_to_any_port("127.0.0.1");
  // Listening blocks, hence a thread of its own. The wait below makes sure the server runs before
  // requests, or the later stop(), reach it.
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);

  std::atomic<int> seen{0};
  // Counts how often the middleware is put into a chain, not how many requests pass through it.
  // Even being built into the client's chain once would make the final check fail.
  auto counter = httpclient::NamedMiddlewareFunc(
      "counter", [&](const httpclient::Options&, std::shared_ptr<httpclient::RoundTripper> next) {
        ++seen;
        return next;
      });
  auto http = *httpclient::NewProvider()->New();
  IMDSOptions io;
  io.endpoint = "http://127.0.0.1:" + std::to_string(port);
  auto imds = NewIMDSCredentialsProvider(http, io);
  auto v = imds->Retrieve(httpclient::WithContextualMiddleware(Context::Background(), {counter}));
  // The server is stopped and the thread joined before any assertion. A failing ASSERT returns
  // from the test, and destroying a thread that is still joinable ends the process.
  srv.stop();
  t.join();
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->keys.access_key_id, "AKIMDS");
  EXPECT_EQ(seen.load(), 0);
}

// Uses real shell commands as credential processes: one good answer, four bad ones and one command
// that does not finish in time.
TEST(ProcessCredentialsTest, OutputChecksAndTimeout) {
  auto ok = NewProcessCredentialsProvider(
      R"(printf '{"Version":1,"AccessKeyId":"AK","SecretAccessKey":"SK","SessionToken":"T","Expiration":"2099-01-01T00:00:00Z"}')");
  auto v = ok->Retrieve(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->keys.session_token, "T");
  ASSERT_TRUE(v->expires);
  // Covers a failing exit status, output that is not JSON, a wrong version and a missing key id.
  // The messages are compared whole, so the last one also shows that the secret key in the output
  // is not repeated.
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"exit 3", "credential_process: the command failed (exit status 3)"},
      {"printf 'not json'", "credential_process: the command's output is not a JSON object"},
      {R"(printf '{"Version":2}')",
       "credential_process: unsupported \"Version\" in the command's output (must be 1)"},
      {R"(printf '{"Version":1,"SecretAccessKey":"SECRET"}')",
       "credential_process: answer without AccessKeyId or SecretAccessKey"},
  };
  for (const Case& c : cases) {
    auto r = NewProcessCredentialsProvider(c.cmd)->Retrieve(Context::Background());
    ASSERT_FALSE(r.ok()) << c.cmd;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  auto start = std::chrono::steady_clock::now();
  // The command gets 200 ms but sleeps for 30 s. The 5 s bound below leaves room for a slow
  // machine and still shows that the command was not waited for.
  auto hang = NewProcessCredentialsProvider("sleep 30", 200ms)->Retrieve(Context::Background());
  EXPECT_FALSE(hang.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Answers every request with one canned response.
class CannedHTTP : public httpclient::Client {
 public:
  CannedHTTP(int status, std::string body) : status_(status), body_(std::move(body)) {}
  // Ignores the context and the URL, so a test can use any address without a connection. The
  // request body is read to its end into last_body, and each call builds a new response from the
  // same text, so one instance can serve several requests.
  Result<httpclient::Response> Do(const Context&, httpclient::Request req) override {
    // Cleared first, so that a request without a body does not leave the previous one's in place.
    last_body.clear();
    if (req.body) {
      char buf[4096];
      while (true) {
        auto n = req.body->Read(std::span<char>(buf, sizeof buf));
        if (!n.ok() || *n == 0) break;
        last_body.append(buf, *n);
      }
    }
    httpclient::Response r;
    r.status_code = status_;
    r.body = httpclient::StringBody(body_);
    r.content_length = static_cast<int64_t>(body_.size());
    return r;
  }
  // The body of the latest request, for tests to look into after a call.
  std::string last_body;

 private:
  int status_;
  std::string body_;
};

// Plain http to the container endpoint only reaches loopback and the
// container credential addresses; names count by what they resolve to,
// not by how they begin. https may go anywhere.
TEST(ContainerCredentialsTest, PlainHttpOnlyToLoopbackAddresses) {
  // Answers whatever the address is, so success below means that the URI check let the address
  // through, and no host is contacted for the credentials.
  auto http = std::make_shared<CannedHTTP>(
      200, R"({"AccessKeyId":"AKCONTAINER","SecretAccessKey":"s","Token":"t",)"
           R"("Expiration":"2099-01-01T00:00:00Z"})");
  auto retrieve = [&](const std::string& uri) {
    auto env = Environment::FromMap({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", uri}});
    return NewContainerCredentialsProvider(env, http)->Retrieve(Context::Background());
  };
  for (std::string uri :
       {"http://127.0.0.1:8080/creds", "http://127.1.2.3/creds", "http://localhost/creds",
        "http://[::1]:80/creds", "http://169.254.170.2/v2/credentials",
        "http://169.254.170.23/v1/credentials", "http://[fd00:ec2::23]/v1/credentials",
        "https://creds.example.com/v1"}) {
    auto r = retrieve(uri);
    ASSERT_TRUE(r.ok()) << uri << ": " << r.error().Message();
    EXPECT_EQ(r->keys.access_key_id, "AKCONTAINER") << uri;
  }
  for (std::string uri : {"http://127.attacker.invalid/creds", "http://127.0.0.1.attacker.invalid/",
                          "http://127.0.0.1@attacker.invalid/", "http://10.0.0.1/creds",
                          "http://[::2]/creds", "http://169.254.170.3/creds", "http:///creds"}) {
    auto r = retrieve(uri);
    ASSERT_FALSE(r.ok()) << uri;
    EXPECT_NE(r.error().Message().find("is not allowed over plain http"), std::string::npos)
        << r.error().Message();
  }
}

// Feeds AssumeRole canned answers with status 200, so each failure comes from checking the content
// and not from the HTTP status.
TEST(STSAnswerTest, ExpiredMalformedAndSecretFree) {
  // Builds a client whose every request gets `body`. The region and static keys are there so that
  // the request can be resolved and signed.
  auto assume = [](std::string body) {
    Config cfg;
    cfg.Region = "us-east-1";
    cfg.HTTPClient = std::make_shared<CannedHTTP>(200, std::move(body));
    cfg.Credentials = NewStaticCredentialsProvider("AK", "SK", "");
    return NewSTSClient(cfg)->AssumeRole(
        Context::Background(), {"arn:aws:iam::123456789012:role/r", "s", std::nullopt, 900});
  };
  // A complete answer in which only the expiration varies, so the cases using it can fail for no
  // other reason.
  auto answer = [](std::string expiration) {
    return "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAX</AccessKeyId>"
           "<SecretAccessKey>TOPSECRET</SecretAccessKey><SessionToken>TOKENVALUE</"
           "SessionToken><Expiration>" +
           expiration + "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
  };
  auto ok = assume(answer("2099-01-01T00:00:00Z"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->value.keys.session_token, "TOKENVALUE");
  // Two complete answers with an unusable expiration, one cut off in the middle of an element, and
  // one that is valid XML without credentials.
  struct Case {
    std::string body, want;
  } cases[] = {
      {answer("2001-01-01T00:00:00Z"),
       "STS AssumeRole: the answer's credentials expired already (at 2001-01-01T00:00:00Z)"},
      {answer("soon"), "STS AssumeRole: malformed answer: bad Expiration \"soon\""},
      {"<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIAX",
       "STS AssumeRole: malformed answer: not XML"},
      {"<AssumeRoleResponse/>", "STS AssumeRole: malformed answer: no Credentials"},
  };
  for (const Case& c : cases) {
    auto r = assume(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    // Significant for the first two cases, whose bodies contain the secret key: the error may
    // quote the expiration but not the keys beside it.
    EXPECT_EQ(r.error().Message().find("TOPSECRET"), std::string::npos);
  }
}

// Looks at what the client sends, through last_body, and at what it returns, with the same canned
// client for each call.
TEST(RedshiftDataTest, ClientTokenAndRawPage) {
  auto http = std::make_shared<CannedHTTP>(200, R"({"Id":"abc"})");
  Config cfg;
  cfg.Region = "us-east-1";
  cfg.HTTPClient = http;
  cfg.Credentials = NewStaticCredentialsProvider("AK", "SK", "");
  auto data = NewRedshiftDataClient(cfg);
  ASSERT_TRUE(
      data->ExecuteStatement(Context::Background(), {"SELECT 1", {}, false, "given-token"}).ok());
  EXPECT_NE(http->last_body.find(R"("ClientToken":"given-token")"), std::string::npos);
  ASSERT_TRUE(data->ExecuteStatement(Context::Background(), {"SELECT 1", {}, false, ""}).ok());
  // The pattern ends at the opening quote, so it checks that the field is sent when the caller
  // gave no token, whatever its value.
  EXPECT_NE(http->last_body.find(R"("ClientToken":")"), std::string::npos);
  auto page = data->GetStatementResult(Context::Background(), {"abc", ""});
  ASSERT_TRUE(page.ok());
  // The canned answer is not a result page, and the call still succeeds: the client passes the
  // text on undecoded and leaves reading it to the caller.
  EXPECT_EQ(page->body, R"({"Id":"abc"})");  // as received
  auto err =
      std::make_shared<CannedHTTP>(400, R"({"__type":"ValidationException","message":"no"})");
  // A new client is built below from the changed Config, so that it uses the HTTP client that
  // answers with an error.
  cfg.HTTPClient = err;
  auto failed = NewRedshiftDataClient(cfg)->GetStatementResult(Context::Background(), {"abc", ""});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().Message().find("ValidationException: no"), std::string::npos);
}

// Drives CollectPages with functions in place of a service. They get the token to ask with and
// return a page with the next one.
TEST(PaginatorTest, FollowsTokensAndStopsOnErrorsAndLoops) {
  using Page = redshiftdata::NamesPage;
  std::vector<std::string> asked;
  // The first request has an empty token. The answers lead from "" to "t1" to "t2", and the page
  // without a token ends the listing.
  auto pages = CollectPages<Page>("ListDatabases", [&](const std::string& token) -> Result<Page> {
    asked.push_back(token);
    if (token.empty()) return Page{{"a"}, std::string("t1")};
    if (token == "t1") return Page{{"b", "c"}, std::string("t2")};
    return Page{{"d"}, std::nullopt};
  });
  ASSERT_TRUE(pages.ok());
  EXPECT_EQ(asked, (std::vector<std::string>{"", "t1", "t2"}));
  // Counts pages, not names: three pages hold the four names a to d.
  EXPECT_EQ(pages->size(), 3u);

  // The first page was fetched, but the result is the error alone. A partial list would look like
  // a complete one.
  auto failing = CollectPages<Page>("ListDatabases", [&](const std::string& token) -> Result<Page> {
    if (token.empty()) return Page{{"a"}, std::string("t1")};
    return Error::New("page two failed");
  });
  EXPECT_EQ(failing.error().Message(), "page two failed");

  // How a listing ends, by the tokens the service answers page after page
  // (the last one repeats).
  struct Case {
    // The token returned with each page, in order of the calls.
    std::vector<std::optional<std::string>> tokens;
    // How many requests are expected, which shows that a repeated token is noticed before it is
    // used to ask again.
    size_t calls;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{std::string("")}, 1, ""},  // an empty token is the last page
      {{std::string("t1"), std::string("")}, 2, ""},
      {{std::string("t1"), std::string("t1")},
       2,
       "ListSchemas: pagination did not advance: the service repeated a NextToken"},
      {{std::string("t1"), std::string("t2"), std::string("t1")},
       3,
       "ListSchemas: pagination did not advance: the service repeated a NextToken"},
  };
  for (const Case& c : cases) {
    size_t calls = 0;
    auto r = CollectPages<Page>("ListSchemas", [&](const std::string&) -> Result<Page> {
      // The index is the number of calls so far, held at the last entry. For {"t1", ""} the first
      // call takes index 0 and the second index 1, where the listing ends. In the case t1, t2, t1
      // the repeated token is not the latest one, so comparing with just the previous token would
      // miss it.
      const auto& t = c.tokens[std::min(calls++, c.tokens.size() - 1)];
      return Page{{"x"}, t};
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.ok() ? std::string() : r.error().Message(), c.error);
  }
  // A service that never stops: the page cap is the last guard.
  size_t calls = 0;
  // Every answer has a new token (t1, t2, ...), so the check for repeats does not apply. The last
  // argument caps the listing at 5 pages, and reaching it with a token still open is an error, not
  // a shortened list.
  auto endless = CollectPages<Page>(
      "ListTables",
      [&](const std::string&) -> Result<Page> {
        return Page{{"x"}, "t" + std::to_string(++calls)};
      },
      5);
  EXPECT_EQ(calls, 5u);
  EXPECT_EQ(endless.error().Message(), "ListTables: pagination stopped after 5 pages");
}

}  // namespace
}  // namespace vt::aws
