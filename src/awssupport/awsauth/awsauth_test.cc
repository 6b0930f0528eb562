#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "aws/credentials/cache.h"
#include "awssupport/awsauth/auth_settings.h"
#include "awssupport/awsauth/config_provider.h"
#include "awssupport/awsauth/settings.h"
#include "awssupport/awsauth/vantrel_assume_role.h"
#include "awssupport/awsds/settings.h"
#include "core/error_source.h"
#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"

namespace vt::awsauth {
namespace {

using namespace std::chrono_literals;

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu);
    text += record;
  }
  std::mutex mu;
  std::string text;
};

struct LogCapture {
  LogCapture() { prev = log::SetSink(sink); }
  ~LogCapture() { log::SetSink(prev); }
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> prev;
};

Context WithCfg(std::map<std::string, std::string> kv) {
  return backend::WithVantrelConfig(Context::Background(), backend::VantrelCfg(std::move(kv)));
}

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
            "json: cannot unmarshal number into Go value of type string");
  EXPECT_EQ(awsds::AuthTypeToJSON(awsds::AuthType::kVantrelAssumeRole), R"("vantrel_assume_role")");
}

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
  EXPECT_EQ(s.ToJSON().find("AK"), std::string::npos);

  awsds::AWSDatasourceSettings bad;
  in.JSONData = R"({"authType":2})";
  EXPECT_EQ(bad.Load(in).Message(),
            "could not unmarshal DatasourceSettings json: json: cannot unmarshal number into Go "
            "value of type string");
  in.JSONData = R"({"region":7})";
  EXPECT_EQ(bad.Load(in).Message(),
            "could not unmarshal DatasourceSettings json: json: cannot unmarshal number into Go "
            "struct field "
            "AWSDatasourceSettings.region of type string");
}

TEST(ReadAuthSettingsTest, KeysAndParseFailures) {
  LogCapture logs;
  auto [def, any] = ReadAuthSettingsFromContext(Context::Background());
  EXPECT_FALSE(any);
  EXPECT_EQ(def.AllowedAuthProviders, (std::vector<std::string>{"default", "keys", "credentials"}));
  EXPECT_EQ(def.SessionDuration, std::optional<std::chrono::nanoseconds>(15min));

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
  EXPECT_TRUE(s.AssumeRoleEnabled);
  EXPECT_EQ(s.ExternalID, "ext");
  EXPECT_EQ(s.SessionDuration, std::optional<std::chrono::nanoseconds>(15min));
  EXPECT_EQ(s.ListMetricsPageLimit, 20);
  EXPECT_TRUE(s.PerDatasourceHTTPProxyEnabled);
  EXPECT_FALSE(s.SecureSocksDSProxyEnabled);
  const std::string& text = logs.sink->text;
  EXPECT_NE(text.find(R"("@message":"could not parse context variable")"), std::string::npos);
  EXPECT_NE(text.find(R"("var":"AWS_AUTH_AssumeRoleEnabled")"), std::string::npos);
  EXPECT_NE(text.find(R"("@message":"could not parse env variable")"), std::string::npos);
  EXPECT_NE(text.find(R"("var":"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")"),
            std::string::npos);

  auto [lone, p2] = ReadAuthSettingsFromContext(WithCfg({{"AWS_AUTH_AllowedAuthProviders", ","}}));
  EXPECT_EQ(lone.AllowedAuthProviders.size(), 3u);
}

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
  s.LegacyAuthType = static_cast<awsds::AuthType>(7);
  EXPECT_EQ(s.GetAuthType(), "unknown");
  s.LegacyAuthType = awsds::AuthType::kKeys;
  EXPECT_EQ(s.GetAuthType(), "keys");
  s.AuthType = "credentials";
  EXPECT_EQ(s.GetAuthType(), "credentials");

  // FNV-1 (multiply first, then XOR) over the effective auth type, the
  // texts and the flag byte.
  Settings empty;
  uint64_t h = kFnvOffset64;
  for (char c : std::string("default")) h = (h * kFnvPrime64) ^ static_cast<unsigned char>(c);
  h = (h * kFnvPrime64) ^ 0;
  EXPECT_EQ(empty.Hash(), h);

  Settings a, b;
  a.AccessKey = b.AccessKey = "AK";
  a.SessionToken = "one";
  b.SessionToken = "two";
  b.UserAgent = "Redshift";
  EXPECT_EQ(a.Hash(), b.Hash());
  b.UsePerDatasourceExternalID = false;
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
    aws::LoadOptions o;
    o.Env = aws::Environment::FromMap({});
    for (const auto& opt : opts) {
      if (Error e = opt(o)) return e;
    }
    ++loads;
    last = o;
    aws::Config cfg;
    cfg.Region = o.Region;
    cfg.BaseEndpoint = o.BaseEndpoint;
    cfg.UseFIPSEndpoint = o.UseFIPSEndpoint.value_or(false);
    cfg.Credentials = o.Credentials;
    cfg.HTTPClient = o.HTTPClient;
    cfg.UserAgentItems = o.UserAgentItems;
    (void)ctx;
    return cfg;
  }
  std::shared_ptr<aws::sts::Client> NewSTSClientFromConfig(const aws::Config& cfg) override {
    sts_region = cfg.Region;
    return nullptr;
  }
  std::shared_ptr<aws::CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<aws::sts::Client>, aws::AssumeRoleOptions o) override {
    assume = o;
    return aws::NewStaticCredentialsProvider("ASSUMED", "S", "T");
  }
  int loads = 0;
  aws::LoadOptions last;
  std::string sts_region;
  std::optional<aws::AssumeRoleOptions> assume;
};

class FakeHTTP : public httpclient::Client {
 public:
  Result<httpclient::Response> Do(const Context&, httpclient::Request) override {
    return Error::New("not used");
  }
};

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
  Context allow_unknown = WithCfg({{"AWS_AUTH_AllowedAuthProviders", "unknown"}});
  auto u = p->GetConfig(allow_unknown, unknown);
  EXPECT_EQ(u.error().Message(), "unknown auth type: unknown");
  EXPECT_TRUE(IsDownstreamError(u.error()));

  Settings role = Keys();
  role.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
  auto d = p->GetConfig(WithCfg({{"AWS_AUTH_AssumeRoleEnabled", "false"}}), role);
  EXPECT_EQ(d.error().Message(), "trying to use assume role but it is disabled in vantrel config");
  EXPECT_EQ(client->loads, 0);  // nothing built, nothing cached on failure
}

TEST(GetConfigTest, KeysCacheAndAssumeRoleInOptInRegion) {
  auto client = std::make_shared<RecordingClient>();
  auto p = NewConfigProviderWithClient(client);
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

  ASSERT_TRUE(p->GetConfig(ctx, s).ok());
  EXPECT_EQ(client->loads, 1);  // the second call came from the cache

  s.AssumeRoleARN = "arn:aws:iam::123456789012:role/r";
  s.ExternalID = "ext-1";
  auto a = p->GetConfig(ctx, s);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(client->sts_region, "us-east-1");  // STS in the global region
  EXPECT_EQ(a->Region, "me-south-1");          // services stay where they are
  ASSERT_TRUE(client->assume);
  EXPECT_EQ(client->assume->ExternalID, std::optional<std::string>("ext-1"));
  EXPECT_EQ(client->assume->Duration, std::optional<std::chrono::seconds>(3600s));
  EXPECT_EQ(a->Credentials->Retrieve(ctx)->keys.access_key_id, "ASSUMED");
}

TEST(WithEndpointTest, FipsAndStsRules) {
  struct Case {
    std::string endpoint;
    std::string base;
    bool fips;
  } cases[] = {
      {"https://redshift-data-fips.us-east-1.amazonaws.com", "", true},
      {"https://sts.us-east-1.amazonaws.com", "", false},
      {"sts-fips.us-east-1.amazonaws.com", "", true},  // "-fips." is checked first
      {"default", "", false},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", false},
  };
  for (const Case& c : cases) {
    Settings s;
    s.Endpoint = c.endpoint;
    aws::LoadOptions o;
    ASSERT_FALSE(WithEndpoint(s)(o));
    EXPECT_EQ(o.BaseEndpoint, c.base) << c.endpoint;
    EXPECT_EQ(o.UseFIPSEndpoint.value_or(false), c.fips) << c.endpoint;
  }
  Settings r;
  r.Region = "default";
  aws::LoadOptions o;
  ASSERT_FALSE(WithRegion(r)(o));
  EXPECT_EQ(o.Region, "");
}

TEST(VantrelAssumeRoleTest, MountedFiles) {
  char tmpl[] = "/tmp/vt-aws-mounted-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  CredentialFilePaths paths{dir + "/access-key-id", dir + "/secret-access-key"};
  std::ofstream(paths.AccessKeyPath) << " \n\t ";
  std::ofstream(paths.SecretKeyPath) << "  secret\n";
  auto now = [] { return aws::SystemTime(std::chrono::seconds(1000)); };
  VantrelAssumeRoleProvider p(paths, 15min, now);
  auto r = p.Retrieve(Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to read AWS access key file: credential file \"" +
                                     paths.AccessKeyPath + "\" is empty");
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos);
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
  EXPECT_FALSE(CheckMountedCredentials(paths)) << CheckMountedCredentials(paths).Message();
  chmod(paths.SecretKeyPath.c_str(), 0666);
  EXPECT_NE(CheckMountedCredentials(paths).Message().find("writable by every user"),
            std::string::npos);
  chmod(paths.SecretKeyPath.c_str(), 0600);
  chmod(dir.c_str(), 0777);
  EXPECT_NE(CheckMountedCredentials(paths).Message().find("folder " + dir), std::string::npos);
  std::remove(paths.AccessKeyPath.c_str());
  std::remove(paths.SecretKeyPath.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace vt::awsauth
