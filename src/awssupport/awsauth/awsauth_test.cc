/*
 * Checks how data source settings and host configuration become an AWS configuration: auth type,
 * credentials, region, endpoints and HTTP client. WithCfg puts host keys into a context and Keys
 * gives complete settings, which tests then change and pass to a config provider or to a single
 * load option. RecordingClient notes what the provider asks for without loading anything real,
 * while EnvClient runs the real loading in a controlled environment and WhereHTTP notes the URLs
 * that clients call. The later tests use real sockets and files, for the SOCKS proxy and for
 * mounted credentials with their owners and modes.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "aws/credentials/cache.h"
#include "aws/endpoints/endpoints.h"
#include "aws/services/clients.h"
#include "awssupport/awsauth/auth_settings.h"
#include "awssupport/awsauth/config_provider.h"
#include "awssupport/awsauth/settings.h"
#include "awssupport/awsauth/vantrel_assume_role.h"
#include "awssupport/awsds/settings.h"
#include "core/error_source.h"
#include "core/format.h"
#include "sdk/backend/context_values.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/testing/peers.h"
#include "sdk/log/log.h"

namespace vt::awsauth {
namespace {

using namespace std::chrono_literals;

// Joins the records into one text that tests search. Write takes the lock because records may come
// from several threads; tests read `text` without it once the calls that log have returned.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu);
    text += record;
  }
  std::mutex mu;
  std::string text;
};

// Replaces the log sink for its own lifetime, so it must be created before the code whose records
// a test looks for. The destructor puts the previous sink back.
struct LogCapture {
  LogCapture() { prev = log::SetSink(sink); }
  ~LogCapture() { log::SetSink(prev); }
  // Built by its initializer before the constructor body runs, so SetSink gets an existing object.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> prev;
};

// Values are texts, as the host sends them. A key left out of the map is absent from the
// configuration, so its default applies.
Context WithCfg(std::map<std::string, std::string> kv) {
  return backend::WithVantrelConfig(Context::Background(), backend::VantrelCfg(std::move(kv)));
}

// A string that is not a known name, one in the wrong case included, quietly becomes 0, the same
// as "default". A JSON value that is not a string is an error, even the number 2 that equals the
// value of "keys".
TEST(AuthTypeTest, JsonRules) {
  struct Case {
    std::string json;
    int want;
  } cases[] = {{R"("keys")", 2},
               {R"("credentials")", 1},
               {R"("sharedCreds")", 1},
               {R"("ec2_iam_role")", 3},
               {R"("vantrel_assume_role")", 4},
               {R"("default")", 0},
               {R"("")", 0},
               {R"("KEYS")", 0}};
  for (const Case& c : cases) {
    auto doc = JsonDocument::Parse(c.json);
    ASSERT_TRUE(doc.ok());
    auto t = awsds::AuthTypeFromJSON(doc->root());
    ASSERT_TRUE(t.ok()) << c.json;
    EXPECT_EQ(static_cast<int>(*t), c.want) << c.json;
  }
  auto num = JsonDocument::Parse("2");
  EXPECT_EQ(awsds::AuthTypeFromJSON(num->root()).error().Message(),
            "invalid value for \"authType\": expected a string, got a number");
  EXPECT_EQ(awsds::AuthTypeToJSON(awsds::AuthType::kVantrelAssumeRole), R"("vantrel_assume_role")");
}

// The key "REGION" is matched without regard to case, and its value "default" gives way to
// defaultRegion. With no profile in the JSON, the Database field supplies it. A secret that was
// not given stays empty.
TEST(AWSDatasourceSettingsTest, LoadDefaultsAndSecrets) {
  backend::DataSourceInstanceSettings in;
  in.JSONData =
      R"({"REGION":"default","defaultRegion":"eu-west-1","authType":"keys","usePerDatasourceExternalId":true})";
  in.Database = "my-profile";
  in.DecryptedSecureJSONData = {{"accessKey", "AK"}, {"secretKey", "SK"}, {"proxyPassword", "PP"}};
  awsds::AWSDatasourceSettings s;
  ASSERT_FALSE(s.Load(in));
  EXPECT_EQ(s.Region, "eu-west-1");
  EXPECT_EQ(s.Profile, "my-profile");
  EXPECT_EQ(s.AuthType, awsds::AuthType::kKeys);
  EXPECT_EQ(s.UsePerDatasourceExternalID, std::optional<bool>(true));
  EXPECT_EQ(s.AccessKey, "AK");
  EXPECT_EQ(s.SessionToken, "");
  EXPECT_EQ(s.ProxyPassword, "PP");
  // The access key must not appear in the serialized settings.
  EXPECT_EQ(s.ToJSON().find("AK"), std::string::npos);

  awsds::AWSDatasourceSettings bad;
  in.JSONData = R"({"authType":2})";
  EXPECT_EQ(bad.Load(in).Message(),
            "could not unmarshal DatasourceSettings json: invalid value for \"authType\": "
            "expected a string, got a number");
  in.JSONData = R"({"region":7})";
  EXPECT_EQ(bad.Load(in).Message(),
            "could not unmarshal DatasourceSettings json: invalid value for \"region\": "
            "expected a string, got a number");
}

TEST(ReadAuthSettingsTest, KeysAndParseFailures) {
  LogCapture logs;
  // Without a host configuration the flag is false and the settings are the struct's defaults.
  auto [def, any] = ReadAuthSettingsFromContext(Context::Background());
  EXPECT_FALSE(any);
  EXPECT_EQ(def.AllowedAuthProviders, (std::vector<std::string>{"default", "keys", "credentials"}));
  EXPECT_EQ(def.SessionDuration, std::optional<std::chrono::nanoseconds>(15min));

  // Names in the list are trimmed and blank ones dropped, so " keys , , default " gives two. The
  // values "yes", "5x" and "nope" do not parse: each is logged and leaves its default, while the
  // other keys are still taken over.
  auto [s, present] = ReadAuthSettingsFromContext(WithCfg({
      {"AWS_AUTH_AllowedAuthProviders", " keys , , default "},
      {"AWS_AUTH_AssumeRoleEnabled", "yes"},
      {"AWS_AUTH_EXTERNAL_ID", "ext"},
      {"AWS_AUTH_SESSION_DURATION", "5x"},
      {"AWS_CW_LIST_METRICS_PAGE_LIMIT", "20"},
      {"AWS_AUTH_PerDatasourceHTTPProxyEnabled", "T"},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "nope"},
  }));
  EXPECT_TRUE(present);
  EXPECT_EQ(s.AllowedAuthProviders, (std::vector<std::string>{"keys", "default"}));
  // True here is the default that "yes" failed to replace, just as the false of
  // SecureSocksDSProxyEnabled is not due to "nope".
  EXPECT_TRUE(s.AssumeRoleEnabled);
  EXPECT_EQ(s.ExternalID, "ext");
  EXPECT_EQ(s.SessionDuration, std::optional<std::chrono::nanoseconds>(15min));
  EXPECT_EQ(s.ListMetricsPageLimit, 20);
  EXPECT_TRUE(s.PerDatasourceHTTPProxyEnabled);
  EXPECT_FALSE(s.SecureSocksDSProxyEnabled);
  // The searches run over all captured records together, so they do not tie a message to the
  // variable named next to it.
  const std::string& text = logs.sink->text;
  EXPECT_NE(text.find(R"("@message":"could not parse context variable")"), std::string::npos);
  EXPECT_NE(text.find(R"("var":"AWS_AUTH_AssumeRoleEnabled")"), std::string::npos);
  EXPECT_NE(text.find(R"("@message":"could not parse env variable")"), std::string::npos);
  EXPECT_NE(text.find(R"("var":"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")"),
            std::string::npos);

  // A lone comma holds no name. The list is then not emptied but keeps its three defaults.
  auto [lone, p2] = ReadAuthSettingsFromContext(WithCfg({{"AWS_AUTH_AllowedAuthProviders", ","}}));
  EXPECT_EQ(lone.AllowedAuthProviders.size(), 3u);
}

// Upper-case M is a month and lower-case m a minute: 1M is 30.4375 days of 86,400 s, which makes
// 2,629,800 s, and 1y is 365.25 days or 31,557,600 s. A number needs a unit, except for "0", and a
// day cannot be combined with other units, so "1d2h" fails.
TEST(ParseDurationTest, Table) {
  struct Case {
    std::string in;
    std::optional<std::chrono::nanoseconds> want;
  } cases[] = {
      {"1d", 24h},
      {"2w", 14 * 24h},
      {"90m", 90min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {"-2m", -2min},
      {"0", 0ns},
      {"1M", std::chrono::nanoseconds(2629800000000000)},
      {"1y", std::chrono::nanoseconds(31557600000000000)},
      {"5x", std::nullopt},
      {"d", std::nullopt},
      {"1", std::nullopt},
      {"1d2h", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ParseDuration(c.in);
    // No expected value means that the text must be refused.
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      EXPECT_FALSE(r.ok()) << c.in;
    }
  }
  EXPECT_EQ(ParseDuration("").error().Message(), "empty input");
}

TEST(SettingsTest, AuthTypeAndHash) {
  Settings s;
  // A number outside the enumeration gives the text "unknown" rather than an error; GetConfig
  // refuses it later.
  s.LegacyAuthType = static_cast<awsds::AuthType>(7);
  EXPECT_EQ(s.GetAuthType(), "unknown");
  s.LegacyAuthType = awsds::AuthType::kKeys;
  EXPECT_EQ(s.GetAuthType(), "keys");
  // The textual AuthType, once set, wins over LegacyAuthType, which still says keys here.
  s.AuthType = "credentials";
  EXPECT_EQ(s.GetAuthType(), "credentials");

  // FNV-1 (multiply first, then XOR) over the effective auth type, the
  // texts and the flag byte.
  Settings empty;
  // Rebuilds the expected hash by hand. Empty settings have the effective type "default", and
  // their empty texts add no bytes.
  uint64_t h = kFnvOffset64;
  for (char c : std::string("default")) h = (h * kFnvPrime64) ^ static_cast<unsigned char>(c);
  // The flag adds its byte even when it is 0: the XOR changes nothing, but the multiplication
  // does.
  h = (h * kFnvPrime64) ^ 0;
  EXPECT_EQ(empty.Hash(), h);

  Settings a, b;
  a.AccessKey = b.AccessKey = "AK";
  a.SessionToken = "one";
  b.SessionToken = "two";
  b.UserAgent = "Redshift";
  // The session token and the user agent are not part of the hash, so settings that differ in
  // nothing else hash alike.
  EXPECT_EQ(a.Hash(), b.Hash());
  b.UsePerDatasourceExternalID = false;
  // An unset flag and an explicit false give the same byte; only true changes the hash.
  EXPECT_EQ(a.Hash(), b.Hash());
  b.UsePerDatasourceExternalID = true;
  EXPECT_NE(a.Hash(), b.Hash());
  Settings c = a;
  c.PerDatasourceProxySettings = PerDatasourceProxySettings{};
  EXPECT_EQ(a.Hash(), c.Hash());  // empty proxy texts add no bytes
  c.PerDatasourceProxySettings->ProxyType = "url";
  EXPECT_NE(a.Hash(), c.Hash());
}

// Records what the builder asks of the AWS client.
class RecordingClient : public AWSAPIClient {
 public:
  Result<aws::Config> LoadDefaultConfig(const Context& ctx,
                                        const std::vector<aws::LoadOption>& opts) override {
    // Runs the options in their order on empty load options and stops at the first error. `loads`
    // and `last` therefore change only when all options succeed.
    aws::LoadOptions o;
    // An empty environment, set before the options run, keeps the variables of the machine out of
    // the result.
    o.Env = aws::Environment::FromMap({});
    for (const auto& opt : opts) {
      if (Error e = opt(o)) return e;
    }
    ++loads;
    last = o;
    aws::Config cfg;
    cfg.Region = o.Region;
    cfg.BaseEndpoint = o.BaseEndpoint;
    cfg.ServiceEndpoints = o.ServiceEndpoints;
    cfg.UseFIPSEndpoint = o.UseFIPSEndpoint.value_or(false);
    cfg.Credentials = o.Credentials;
    cfg.HTTPClient = o.HTTPClient;
    cfg.UserAgentItems = o.UserAgentItems;
    (void)ctx;
    return cfg;
  }
  // Notes the region and returns null, which works because NewAssumeRoleProvider below does not
  // use the client it is given.
  std::shared_ptr<aws::sts::Client> NewSTSClientFromConfig(const aws::Config& cfg) override {
    sts_region = cfg.Region;
    return nullptr;
  }
  std::shared_ptr<aws::CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<aws::sts::Client>, aws::AssumeRoleOptions o) override {
    assume = o;
    // A key ID of its own, so that a test can tell the role's credentials from the static key
    // "AK".
    return aws::NewStaticCredentialsProvider("ASSUMED", "S", "T");
  }
  int loads = 0;
  aws::LoadOptions last;
  std::string sts_region;
  // Empty until a role is assumed, which lets tests check that the step took place at all.
  std::optional<aws::AssumeRoleOptions> assume;
};

// Fails each request, so a configuration that holds it cannot reach the network. The SOCKS test
// also uses it as a client that was not built with the proxy.
class FakeHTTP : public httpclient::Client {
 public:
  Result<httpclient::Response> Do(const Context&, httpclient::Request) override {
    return Error::New("not used");
  }
};

// Complete settings that pass the checks of GetConfig under the default host configuration. Tests
// change one or two fields of the copy they get.
Settings Keys() {
  Settings s;
  s.LegacyAuthType = awsds::AuthType::kKeys;
  s.AccessKey = "AK";
  s.SecretKey = "SK";
  s.SessionToken = "TOKEN";
  s.Region = "me-south-1";
  s.HTTPClient = std::make_shared<FakeHTTP>();
  s.UserAgent = "Redshift";
  return s;
}

TEST(GetConfigTest, ChecksAndMessages) {
  auto client = std::make_shared<RecordingClient>();
  auto p = NewConfigProviderWithClient(client);
  // No host configuration, so the allowed methods are default, keys and credentials, and
  // ec2_iam_role is refused.
  Context ctx = Context::Background();

  Settings ec2 = Keys();
  ec2.LegacyAuthType = awsds::AuthType::kEC2IAMRole;
  auto r = p->GetConfig(ctx, ec2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "trying to use non-allowed auth method ec2_iam_role");
  EXPECT_TRUE(IsDownstreamError(r.error()));

  Settings unknown = Keys();
  unknown.LegacyAuthType = static_cast<awsds::AuthType>(7);
  EXPECT_EQ(p->GetConfig(ctx, unknown).error().Message(),
            "trying to use non-allowed auth method unknown");
  // The list of allowed methods is checked first. Only when "unknown" is allowed does the request
  // get as far as the error about the type itself.
  Context allow_unknown = WithCfg({{"AWS_AUTH_AllowedAuthProviders", "unknown"}});
  auto u = p->GetConfig(allow_unknown, unknown);
  EXPECT_EQ(u.error().Message(), "unknown auth type: unknown");
  EXPECT_TRUE(IsDownstreamError(u.error()));

  Settings role = Keys();
  role.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
  // The ARN alone asks for a role, and the host switch is enough to refuse it although the keys
  // are valid.
  auto d = p->GetConfig(WithCfg({{"AWS_AUTH_AssumeRoleEnabled", "false"}}), role);
  EXPECT_EQ(d.error().Message(), "trying to use assume role but it is disabled in vantrel config");
  EXPECT_EQ(client->loads, 0);  // nothing built, nothing cached on failure
}

TEST(GetConfigTest, KeysCacheAndAssumeRoleInOptInRegion) {
  auto client = std::make_shared<RecordingClient>();
  auto p = NewConfigProviderWithClient(client);
  // One hour here must come out as 3600 s in the options for the role further down.
  Context ctx = WithCfg({{"AWS_AUTH_SESSION_DURATION", "1h"}});
  Settings s = Keys();
  auto r = p->GetConfig(ctx, s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto creds = r->Credentials->Retrieve(ctx);
  ASSERT_TRUE(creds.ok());
  EXPECT_EQ(creds->keys.access_key_id, "AK");
  EXPECT_EQ(creds->keys.secret_access_key, "SK");
  EXPECT_EQ(creds->keys.session_token, "TOKEN");
  EXPECT_EQ(r->Region, "me-south-1");
  // user agent items, in order
  ASSERT_EQ(r->UserAgentItems.size(), 5u);
  EXPECT_EQ(r->UserAgentItems[2].key, "Redshift");
  EXPECT_EQ(r->UserAgentItems[2].value, "2.5.8");
  EXPECT_EQ(r->UserAgentItems[3].key, "Vantrel");
  EXPECT_EQ(r->UserAgentItems[4].key, "AMV");
  EXPECT_EQ(r->UserAgentItems[1].key.front(), '(');

  // Equal settings in the same context must be answered from the cache, so the number of loads
  // stays at 1.
  ASSERT_TRUE(p->GetConfig(ctx, s).ok());
  EXPECT_EQ(client->loads, 1);  // the second call came from the cache

  // The role and the external ID change the settings, so the configuration cached above must not
  // be reused.
  s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
  s.ExternalID = "ext-1";
  auto a = p->GetConfig(ctx, s);
  ASSERT_TRUE(a.ok());
  // Region and STS region are kept apart: the role is assumed through us-east-1, while the
  // configuration returned still names me-south-1 for the service clients.
  EXPECT_EQ(client->sts_region, "us-east-1");  // STS in the global region
  EXPECT_EQ(a->Region, "me-south-1");          // services stay where they are
  ASSERT_TRUE(client->assume);
  EXPECT_EQ(client->assume->ExternalID, std::optional<std::string>("ext-1"));
  EXPECT_EQ(client->assume->Duration, std::optional<std::chrono::seconds>(3600s));
  EXPECT_EQ(a->Credentials->Retrieve(ctx)->keys.access_key_id, "ASSUMED");
}

// A session duration far out of range ("100y" would wrap the AssumeRole
// call's DurationSeconds) or negative reaches STS within its bounds.
TEST(SessionDurationTest, ClampedToWhatSTSAccepts) {
  LogCapture logs;
  // 100y is about 3.16e18 ns, fits into 64 bits and is clamped to 12 h. 1000y is about 3.16e19 ns,
  // above the limit of 9.22e18, so it does not parse and leaves the default of 15 min. 90m lies
  // within the bounds and stays as it is.
  struct Case {
    std::string text;
    std::chrono::seconds want;
  } cases[] = {
      {"100y", 12h},  {"2w", 12h},  {"1h", 1h},       {"90m", 90min},
      {"-1h", 15min}, {"0", 15min}, {"1000y", 15min},  // unparsable: the default
  };
  for (const Case& c : cases) {
    Context ctx = WithCfg({{"AWS_AUTH_SESSION_DURATION", c.text}});
    auto [auth, present] = ReadAuthSettingsFromContext(ctx);
    // The bounds are checked twice: in the settings read from the host, and below in the options
    // that reach the AssumeRole provider.
    EXPECT_EQ(auth.SessionDuration, std::optional<std::chrono::nanoseconds>(c.want)) << c.text;

    auto client = std::make_shared<RecordingClient>();
    Settings s = Keys();
    s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
    // A new provider for each case, so that no configuration cached for another duration can
    // answer.
    ASSERT_TRUE(NewConfigProviderWithClient(client)->GetConfig(ctx, s).ok()) << c.text;
    ASSERT_TRUE(client->assume) << c.text;
    EXPECT_EQ(client->assume->Duration, std::optional<std::chrono::seconds>(c.want)) << c.text;
  }
  EXPECT_NE(logs.sink->text.find(R"("@message":"session duration out of range, clamped")"),
            std::string::npos);
  // A caller of WithAssumeRole gets the same bounds.
  RecordingClient client;
  // Passes by the host settings and their clamping, so the limit has to be applied here too:
  // 876,000 h become 12 h.
  WithAssumeRole(Keys(), aws::Config{}, client, std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(client.assume->Duration, std::optional<std::chrono::seconds>(12h));
}

// Records where requests go and answers none of them.
class WhereHTTP : public httpclient::Client {
 public:
  Result<httpclient::Response> Do(const Context&, httpclient::Request req) override {
    std::lock_guard<std::mutex> l(mu);
    std::string url = req.url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    urls.push_back(url);
    return Error::New("recorded");
  }
  // Returns the last URL and forgets all of them, so the next check sees only what its own client
  // sent. "(none)" equals no expected address, so a client that sent nothing fails the comparison.
  std::string Take() {
    std::lock_guard<std::mutex> l(mu);
    std::string last = urls.empty() ? "(none)" : urls.back();
    urls.clear();
    return last;
  }
  std::mutex mu;
  std::vector<std::string> urls;
};

// The real configuration loading, with an environment of the test's and
// one attempt per call.
class EnvClient : public AWSAPIClient {
 public:
  explicit EnvClient(std::map<std::string, std::string> env) : env_(std::move(env)) {}
  Result<aws::Config> LoadDefaultConfig(const Context& ctx,
                                        const std::vector<aws::LoadOption>& options) override {
    // This option goes in front of the caller's, so it sets the surroundings and the options of
    // the provider are applied on top. It refers to this object, which must live until the loading
    // is done.
    std::vector<aws::LoadOption> all = {[this](aws::LoadOptions& o) -> Error {
      std::map<std::string, std::string> env = env_;
      // emplace leaves an existing key alone, so a case may set these variables itself. The values
      // given here keep the instance metadata service and the configuration files of the machine
      // out of the test.
      env.emplace("AWS_EC2_METADATA_DISABLED", "true");
      env.emplace("AWS_CONFIG_FILE", "/nonexistent");
      env.emplace("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent");
      o.Env = aws::Environment::FromMap(env);
      o.Retry = aws::RetryOptions{1};
      return nullptr;
    }};
    all.insert(all.end(), options.begin(), options.end());
    // The qualified call runs the loading of the base class; an unqualified one would call this
    // method again without end.
    return AWSAPIClient::LoadDefaultConfig(ctx, all);
  }

 private:
  std::map<std::string, std::string> env_;
};

// Where each client's requests go for a data source endpoint: the Data
// API, Redshift, Redshift Serverless and Secrets Manager clients are made
// from the built configuration; STS is the client that assumes the data
// source's role with the source identity.
TEST(WithEndpointTest, WhereEachClientsRequestsGo) {
  const std::string kAws = "aws", kFips = "aws-fips";  // AWS's own (FIPS) host
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    // One expected address for each client. An address is written out when the client must use it,
    // while kAws and kFips stand for the regular host, which `where` spells for each service.
    std::string data, redshift, serverless, secrets, sts;
  } cases[] = {
      {"", {}, kAws, kAws, kAws, kAws, kAws},
      {"default", {}, kAws, kAws, kAws, kAws, kAws},
      // AWS's FIPS hosts turn FIPS on for every client.
      {"https://redshift-data-fips.eu-west-1.amazonaws.com", {}, kFips, kFips, kFips, kFips, kFips},
      {"redshift-data-fips.eu-west-1.amazonaws.com", {}, kFips, kFips, kFips, kFips, kFips},
      {"sts-fips.eu-west-1.amazonaws.com", {}, kFips, kFips, kFips, kFips, kFips},
      // "-fips." in a custom host is a custom endpoint like any other.
      {"https://vpce-0a1b2c3d-4e5f.redshift-data-fips.eu-west-1.vpce.amazonaws.com",
       {},
       "https://vpce-0a1b2c3d-4e5f.redshift-data-fips.eu-west-1.vpce.amazonaws.com",
       kAws,
       kAws,
       kAws,
       kAws},
      {"https://aws-fips.corp.example",
       {},
       "https://aws-fips.corp.example",
       "https://aws-fips.corp.example",
       "https://aws-fips.corp.example",
       "https://aws-fips.corp.example",
       kAws},
      // STS endpoints are never used, a VPC endpoint's included.
      {"https://sts.eu-west-1.amazonaws.com", {}, kAws, kAws, kAws, kAws, kAws},
      {"https://vpce-0a1b2c3d-4e5f.sts.eu-west-1.vpce.amazonaws.com",
       {},
       kAws,
       kAws,
       kAws,
       kAws,
       kAws},
      // A host that names a service redirects that service only.
      {"https://vpce-0a1b2c3d-4e5f.redshift-data.eu-west-1.vpce.amazonaws.com",
       {},
       "https://vpce-0a1b2c3d-4e5f.redshift-data.eu-west-1.vpce.amazonaws.com",
       kAws,
       kAws,
       kAws,
       kAws},
      {"https://vpce-0a1b2c3d-4e5f-eu-west-1a.redshift.eu-west-1.vpce.amazonaws.com",
       {},
       kAws,
       "https://vpce-0a1b2c3d-4e5f-eu-west-1a.redshift.eu-west-1.vpce.amazonaws.com",
       kAws,
       kAws,
       kAws},
      {"https://Redshift-Serverless.eu-west-1.amazonaws.com:8443",
       {},
       kAws,
       kAws,
       "https://Redshift-Serverless.eu-west-1.amazonaws.com:8443",
       kAws,
       kAws},
      {"https://vpce-9.secretsmanager.eu-west-1.vpce.amazonaws.com",
       {},
       kAws,
       kAws,
       kAws,
       "https://vpce-9.secretsmanager.eu-west-1.vpce.amazonaws.com",
       kAws},
      // A host that names none redirects every client but STS: gateways
      // (one named like a service but not shaped like an AWS endpoint, one
      // behind a VPC endpoint of a service the data source does not call)
      // and local stand-ins.
      {"https://aws-gateway.corp.example/redshift",
       {},
       "https://aws-gateway.corp.example/redshift",
       "https://aws-gateway.corp.example/redshift",
       "https://aws-gateway.corp.example/redshift",
       "https://aws-gateway.corp.example/redshift",
       kAws},
      {"https://redshift.corp.example",
       {},
       "https://redshift.corp.example",
       "https://redshift.corp.example",
       "https://redshift.corp.example",
       "https://redshift.corp.example",
       kAws},
      {"https://vpce-0abc.execute-api.eu-west-1.vpce.amazonaws.com/prod",
       {},
       "https://vpce-0abc.execute-api.eu-west-1.vpce.amazonaws.com/prod",
       "https://vpce-0abc.execute-api.eu-west-1.vpce.amazonaws.com/prod",
       "https://vpce-0abc.execute-api.eu-west-1.vpce.amazonaws.com/prod",
       "https://vpce-0abc.execute-api.eu-west-1.vpce.amazonaws.com/prod",
       kAws},
      {"http://localhost:4566",
       {},
       "http://localhost:4566",
       "http://localhost:4566",
       "http://localhost:4566",
       "http://localhost:4566",
       kAws},
      {"http://127.0.0.1:9000/",
       {},
       "http://127.0.0.1:9000",
       "http://127.0.0.1:9000",
       "http://127.0.0.1:9000",
       "http://127.0.0.1:9000",
       kAws},
      {"http://[::1]:9000",
       {},
       "http://[::1]:9000",
       "http://[::1]:9000",
       "http://[::1]:9000",
       "http://[::1]:9000",
       kAws},
      // The operator points STS (and what the data source leaves alone).
      {"http://localhost:4566",
       {{"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:4567"}},
       "http://localhost:4566",
       "http://localhost:4566",
       "http://localhost:4566",
       "http://localhost:4566",
       "http://127.0.0.1:4567"},
      {"https://vpce-1.redshift-data.eu-west-1.vpce.amazonaws.com",
       {{"AWS_ENDPOINT_URL", "https://egress.corp.example"}},
       "https://vpce-1.redshift-data.eu-west-1.vpce.amazonaws.com",
       "https://egress.corp.example",
       "https://egress.corp.example",
       "https://egress.corp.example",
       "https://egress.corp.example"},
      {"https://vpce-1.sts.eu-west-1.vpce.amazonaws.com",
       {{"AWS_ENDPOINT_URL_STS", "https://vpce-1.sts.eu-west-1.vpce.amazonaws.com"}},
       kAws,
       kAws,
       kAws,
       kAws,
       "https://vpce-1.sts.eu-west-1.vpce.amazonaws.com"},
  };
  auto where = [](const std::string& want, std::string_view prefix) {
    if (want == "aws") return Sprintf("https://%s.eu-west-1.amazonaws.com", prefix);
    if (want == "aws-fips") return Sprintf("https://%s-fips.eu-west-1.amazonaws.com", prefix);
    return want;
  };
  LogCapture logs;
  const Context ctx = Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE("endpoint " + Quote(c.endpoint));
    auto http = std::make_shared<WhereHTTP>();
    Settings s = Keys();
    // Must be the region that `where` writes into the host names.
    s.Region = "eu-west-1";
    s.Endpoint = c.endpoint;
    s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
    s.HTTPClient = http;
    auto cfg = NewConfigProviderWithClient(std::make_shared<EnvClient>(c.env))->GetConfig(ctx, s);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();

    // Retrieve sends the AssumeRole request, which WhereHTTP notes and fails. The address must be
    // taken now, before the other clients send theirs.
    EXPECT_FALSE(cfg->Credentials->Retrieve(ctx).ok());
    EXPECT_EQ(http->Take(), where(c.sts, "sts")) << "STS";

    aws::Config signed_cfg = *cfg;
    // The role's credentials cannot be had, as STS gets no answer. With static keys the service
    // clients can sign, and their requests reach WhereHTTP.
    signed_cfg.Credentials = aws::NewStaticCredentialsProvider("AK", "SK", "");
    // Which operation is called does not matter: it must fail, and only the address it went to is
    // compared.
    EXPECT_FALSE(aws::NewRedshiftDataClient(signed_cfg)->ListDatabases(ctx, {}).ok());
    EXPECT_EQ(http->Take(), where(c.data, "redshift-data")) << "Data API";
    EXPECT_FALSE(aws::NewRedshiftClient(signed_cfg)->DescribeClusters(ctx).ok());
    EXPECT_EQ(http->Take(), where(c.redshift, "redshift")) << "Redshift";
    EXPECT_FALSE(aws::NewRedshiftServerlessClient(signed_cfg)->ListWorkgroups(ctx).ok());
    EXPECT_EQ(http->Take(), where(c.serverless, "redshift-serverless")) << "Redshift Serverless";
    EXPECT_FALSE(aws::NewSecretsManagerClient(signed_cfg)->ListSecrets(ctx, {}).ok());
    EXPECT_EQ(http->Take(), where(c.secrets, "secretsmanager")) << "Secrets Manager";
  }
  // An STS endpoint in the data source says where to point STS instead.
  EXPECT_NE(logs.sink->text.find(
                R"("@message":"the data source endpoint is an STS endpoint and is not used: STS )"
                R"(follows AWS_ENDPOINT_URL_STS or the shared profile","@timestamp":)"),
            std::string::npos);
  // The record names the host that was passed over, so that an operator can set it in the place
  // the message points to.
  EXPECT_NE(logs.sink->text.find(R"("host":"vpce-0a1b2c3d-4e5f.sts.eu-west-1.vpce.amazonaws.com")"),
            std::string::npos);
}

TEST(WithRegionTest, DefaultIsLeftToTheClient) {
  Settings r;
  r.Region = "default";
  aws::LoadOptions o;
  // The option succeeds and writes no region, not even the word "default", so the loader remains
  // free to find one.
  ASSERT_FALSE(WithRegion(r)(o));
  EXPECT_EQ(o.Region, "");
}

// Plain http would carry signed requests and session tokens in clear: only
// a loopback stand-in may be reached that way.
TEST(WithEndpointTest, PlainHttpOnlyToLoopback) {
  // A host is not loopback because its name begins with "127." or "localhost.", nor because a
  // loopback address stands before an @, where a URL keeps user information. Of the IPv6 addresses
  // ::1 is loopback, ::2 is not.
  for (std::string endpoint :
       {"http://10.0.0.5:9000", "http://redshift-data.us-east-1.amazonaws.com",
        "http://127.attacker.example:9000", "http://127.0.0.1@attacker.example/",
        "http://[::2]:9000", "http://localhost.attacker.example"}) {
    Settings s;
    s.Endpoint = endpoint;
    aws::LoadOptions o;
    Error err = WithEndpoint(s)(o);
    ASSERT_TRUE(err) << endpoint;
    EXPECT_TRUE(IsDownstreamError(err)) << endpoint;
    // The message must quote the endpoint as it was entered, so that the user can find the
    // setting.
    EXPECT_NE(err.Message().find("invalid endpoint URL \"" + endpoint + "\""), std::string::npos)
        << err.Message();
  }
}

TEST(VantrelAssumeRoleTest, MountedFiles) {
  // An array rather than a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char tmpl[] = "/tmp/vt-aws-mounted-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  CredentialFilePaths paths{dir + "/access-key-id", dir + "/secret-access-key"};
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // Retrieve reads it. White space alone must count as empty.
  std::ofstream(paths.AccessKeyPath) << " \n\t ";
  std::ofstream(paths.SecretKeyPath) << "  secret\n";
  // A clock that stands still makes the expiry exact: 1000 s plus 15 min gives 1900 s.
  auto now = [] { return aws::SystemTime(std::chrono::seconds(1000)); };
  VantrelAssumeRoleProvider p(paths, 15min, now);
  auto r = p.Retrieve(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to read AWS access key file: credential file \"" +
                                     paths.AccessKeyPath + "\" is empty");
  // The word is the content of the other file and also part of its path; neither may appear in
  // this message.
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
  // The same provider must see the new content, so the files are read again after a failure. The
  // line end is trimmed off the key.
  std::ofstream(paths.AccessKeyPath) << "AKIDMOUNTED\n";
  auto ok = p.Retrieve(Context::Background());
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->keys.access_key_id, "AKIDMOUNTED");
  EXPECT_EQ(ok->keys.secret_access_key, "secret");
  EXPECT_EQ(ok->keys.session_token, "");
  EXPECT_EQ(ok->source, "VantrelAssumeRoleProvider");
  EXPECT_EQ(*ok->expires, now() + 15min);

  // Trust: private files in a private folder pass; a file any user may
  // rewrite, or a folder any user may rename entries in, does not.
  chmod(dir.c_str(), 0700);
  chmod(paths.AccessKeyPath.c_str(), 0600);
  chmod(paths.SecretKeyPath.c_str(), 0600);
  // A null error means that files and folder are accepted.
  EXPECT_FALSE(CheckMountedCredentials(paths)) << CheckMountedCredentials(paths).Message();
  chmod(paths.SecretKeyPath.c_str(), 0666);
  EXPECT_NE(CheckMountedCredentials(paths).Message().find("writable by every user"),
            std::string::npos);
  // The file is made private again first, so that the next refusal can only come from the folder.
  chmod(paths.SecretKeyPath.c_str(), 0600);
  chmod(dir.c_str(), 0777);
  EXPECT_NE(CheckMountedCredentials(paths).Message().find("folder " + dir), std::string::npos);
  std::remove(paths.AccessKeyPath.c_str());
  std::remove(paths.SecretKeyPath.c_str());
  rmdir(dir.c_str());
}

// A stand-in for the SOCKS proxy: notes the first byte the one client it
// accepts sends (5 for SOCKS5), then hangs up.
class FirstByteListener {
 public:
  // ListenLoopback fills in the port, so tests can run side by side without a fixed one. The
  // thread starts once the socket listens, and it uses fd_ and first_, which are initialized
  // before the constructor body.
  FirstByteListener() {
    fd_ = httpclient::testing::ListenLoopback(4, &port_);
    thread_ = std::thread([this] {
      pollfd p{fd_, POLLIN, 0};
      // Waits 10 s at most, so the thread ends even if no client comes. first_ then keeps its -1.
      if (poll(&p, 1, 10000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      unsigned char b = 0;
      if (recv(c, &b, 1, 0) == 1) first_ = b;
      close(c);
    });
  }
  ~FirstByteListener() {
    // On Linux the shutdown wakes a thread that still waits in poll, so the join does not have to
    // sit out the time limit. The socket is closed only after the join, since the thread may use
    // it until then.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int first() {
    // Joining waits until the byte has been read or the wait is over. The empty thread put in its
    // place keeps thread_ joinable, because the destructor joins once more and joining a finished,
    // already joined thread throws.
    thread_.join();
    thread_ = std::thread([] {});
    return first_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  // -1 means that no byte has arrived; it cannot be mistaken for a byte, which is 0 to 255.
  std::atomic<int> first_{-1};
  std::thread thread_;
};

// With the secure SOCKS proxy in the options, AWS calls go through it or
// the configuration fails; they never go direct.
TEST(WithHTTPClientFromAuthSettingsTest, SecureSocksProxyIsHonoured) {
  FirstByteListener proxy;
  Context ctx = WithCfg({{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true"},
                         {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
                          "127.0.0.1:" + std::to_string(proxy.port())}});
  Settings s;
  s.ProxyOptions = SecureSocksProxyOptions{true, "ds", "vantrel-redshift-datasource"};
  aws::LoadOptions o;
  // The option returns no error, and the client it builds dials through the address given in the
  // context.
  ASSERT_FALSE(WithHTTPClientFromAuthSettings(s, nullptr, ctx)(o));
  ASSERT_TRUE(o.HTTPClient);
  httpclient::Request req;
  req.url = "http://127.0.0.1:9/";
  EXPECT_FALSE(o.HTTPClient->Do(ctx, std::move(req)).ok());  // the stand-in hangs up
  // The target of the request is another port, so a byte seen by the listener shows that the proxy
  // was dialled. 5 is the version number that opens the SOCKS5 greeting.
  EXPECT_EQ(proxy.first(), 5);  // the request went to the proxy, in SOCKS5

  // A client built with the proxy is kept; one built without is refused.
  httpclient::Options with;
  with.ProxyOptions = *s.ProxyOptions;
  with.ProxyOptions->ClientCfg = proxy::ClientCfg{};
  with.ProxyOptions->ClientCfg->AllowInsecure = true;
  // Nothing is dialled here: the client is only compared by pointer, so nothing needs to listen at
  // this address.
  with.ProxyOptions->ClientCfg->ProxyAddress = "127.0.0.1:1";
  s.HTTPClient = *httpclient::NewProvider()->New(with);
  aws::LoadOptions kept;
  ASSERT_FALSE(WithHTTPClientFromAuthSettings(s, nullptr, ctx)(kept));
  EXPECT_EQ(kept.HTTPClient, s.HTTPClient);
  // One client of a foreign type and one from the real provider without proxy options. Both must
  // be refused, because using them would bypass the proxy.
  for (auto without : std::vector<std::shared_ptr<httpclient::Client>>{
           std::make_shared<FakeHTTP>(), *httpclient::NewProvider()->New()}) {
    s.HTTPClient = without;
    aws::LoadOptions refused;
    EXPECT_EQ(WithHTTPClientFromAuthSettings(s, nullptr, ctx)(refused).Message(),
              "error configuring Secure Socks proxy for Transport: the given HTTP client does not "
              "dial through the proxy");
  }

  // No proxy settings in the host configuration: a clear error.
  s.HTTPClient = nullptr;
  aws::LoadOptions none;
  EXPECT_EQ(WithHTTPClientFromAuthSettings(s, nullptr, Context::Background())(none).Message(),
            "error configuring Secure Socks proxy for Transport: the host configuration enables no "
            "secure SOCKS proxy");
}

// A Kubernetes secret volume: the keys are links into `..data`, itself a
// link to the dated folder that holds the files (0644 and 0440, root's).
class KubernetesSecretVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-k8s-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the folder with mode 0700. The sticky bit is what makes the shared mode
    // acceptable: it lets only the owner of an entry, the owner of the folder or root rename or
    // remove it.
    chmod(dir_.c_str(), 01777);  // the volume's mount point: sticky, shared
    data_ = dir_ + "/..2026_01_01";
    ASSERT_EQ(mkdir(data_.c_str(), 0755), 0);
    std::ofstream(data_ + "/access-key-id") << "AKIDK8S\n";
    std::ofstream(data_ + "/secret-access-key") << "k8s-secret\n";
    // The modes are set explicitly because those of newly created files depend on the umask of the
    // process.
    chmod((data_ + "/access-key-id").c_str(), 0644);
    chmod((data_ + "/secret-access-key").c_str(), 0440);
    // The link targets are relative and resolve from the folder of the link. Opening access-key-id
    // leads to ..data/access-key-id and from there into the folder that holds the real file.
    ASSERT_EQ(symlink("..2026_01_01", (dir_ + "/..data").c_str()), 0);
    ASSERT_EQ(symlink("..data/access-key-id", (dir_ + "/access-key-id").c_str()), 0);
    ASSERT_EQ(symlink("..data/secret-access-key", (dir_ + "/secret-access-key").c_str()), 0);
    paths_ = {dir_ + "/access-key-id", dir_ + "/secret-access-key"};
  }
  // rm removes the links themselves and does not follow them.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string dir_, data_;
  CredentialFilePaths paths_;
};

TEST_F(KubernetesSecretVolumeTest, LinkedKeysAreRead) {
  ASSERT_FALSE(CheckMountedCredentials(paths_)) << CheckMountedCredentials(paths_).Message();
  // No clock is passed, as this test does not look at the expiry.
  VantrelAssumeRoleProvider p(paths_, 15min, nullptr);
  auto v = p.Retrieve(Context::Background());
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->keys.access_key_id, "AKIDK8S");
  EXPECT_EQ(v->keys.secret_access_key, "k8s-secret");

  // The builder takes the mounted keys rather than the shared profile.
  RecordingClient client;
  aws::LoadOptions o;
  ASSERT_FALSE(WithVantrelAssumeRole(Settings{}, client, paths_)(o));
  // An empty profile shows that the mounted keys were chosen. When the check refuses them, the
  // same option names a shared profile instead, as the next test expects.
  EXPECT_EQ(o.SharedConfigProfile, "");
  ASSERT_TRUE(o.Credentials);
  EXPECT_EQ(o.Credentials->Retrieve(Context::Background())->keys.access_key_id, "AKIDK8S");
}

TEST_F(KubernetesSecretVolumeTest, WhatAStrangerMayChangeIsRefused) {
  // Only root may give files away, and the repairs hand them back to user 0, so the cases make no
  // sense for another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t stranger = 54321;
  struct Case {
    std::string name;
    // The cases work on one volume in turn, so `repair` must undo exactly what `spoil` did. Both
    // refer to members of the fixture. For the link lchown is needed, since chown would change the
    // folder behind it.
    std::function<void()> spoil, repair;
    std::string want;  // part of the reason
  } cases[] = {
      {"world-writable file", [&] { chmod((data_ + "/secret-access-key").c_str(), 0666); },
       [&] { chmod((data_ + "/secret-access-key").c_str(), 0440); },
       data_ + "/secret-access-key is writable by every user"},
      {"group-writable file", [&] { chmod((data_ + "/access-key-id").c_str(), 0664); },
       [&] { chmod((data_ + "/access-key-id").c_str(), 0644); }, "is writable by its group"},
      {"file of a stranger", [&] { chown((data_ + "/access-key-id").c_str(), stranger, 0); },
       [&] { chown((data_ + "/access-key-id").c_str(), 0, 0); }, "is owned by another user"},
      {"world-writable data folder", [&] { chmod(data_.c_str(), 0777); },
       [&] { chmod(data_.c_str(), 0755); }, "folder " + data_ + " is writable by every user"},
      {"shared mount point without the sticky bit", [&] { chmod(dir_.c_str(), 0777); },
       [&] { chmod(dir_.c_str(), 01777); }, "folder " + dir_ + " is writable by every user"},
      {"link of a stranger", [&] { lchown((dir_ + "/..data").c_str(), stranger, stranger); },
       [&] { lchown((dir_ + "/..data").c_str(), 0, 0); },
       "symbolic link " + dir_ + "/..data is owned by another user"},
  };
  RecordingClient client;
  for (const Case& c : cases) {
    c.spoil();
    Error err = CheckMountedCredentials(paths_);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    // The provider refuses as well: it does not rely on a caller having run the check before.
    auto v = VantrelAssumeRoleProvider(paths_, 15min, nullptr).Retrieve(Context::Background());
    EXPECT_FALSE(v.ok()) << c.name;
    aws::LoadOptions o;
    // Refused keys are not an error for the option. It succeeds and falls back to the shared
    // profile.
    ASSERT_FALSE(WithVantrelAssumeRole(Settings{}, client, paths_)(o));
    EXPECT_EQ(o.SharedConfigProfile, "assume_role_credentials") << c.name;
    c.repair();
    // The volume must pass again, so that the refusal in the next case comes from its own change
    // alone.
    EXPECT_FALSE(CheckMountedCredentials(paths_)) << c.name << " repaired";
  }
}

}  // namespace
}  // namespace vt::awsauth
