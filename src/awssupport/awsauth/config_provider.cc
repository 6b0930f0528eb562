#include "awssupport/awsauth/config_provider.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "aws/credentials/sources.h"
#include "aws/endpoints/endpoints.h"
#include "aws/services/clients.h"
#include "awssupport/awsauth/vantrel_assume_role.h"
#include "core/error_source.h"
#include "core/format.h"
#include "core/text.h"
#include "sdk/backend/buildinfo/buildinfo.h"
#include "sdk/backend/context_values.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/settings.h"
#include "sdk/log/log.h"

namespace vt::awsauth {

namespace {

constexpr std::string_view kAWSClientName = "aws-sdk-vantrel-cpp";
constexpr std::string_view kAWSClientVersion = "1.0.0";

// IsOptInRegion searches this list, and WithAssumeRole moves its STS client to us-east-1 for a
// match. A region left out of it keeps its own STS region.
constexpr std::string_view kOptInRegions[] = {
    "af-south-1",     "ap-east-1",      "ap-east-2",      "ap-south-2",     "ap-southeast-3",
    "ap-southeast-4", "ap-southeast-5", "ap-southeast-6", "ap-southeast-7", "ca-west-1",
    "eu-central-2",   "eu-south-1",     "eu-south-2",     "il-central-1",   "me-central-1",
    "me-south-1",     "mx-central-1",
};

std::string RuntimeVersion() {
#if defined(__clang__)
  return Sprintf("clang%d.%d.%d", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return Sprintf("gcc%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "c++20";
#endif
}

std::string OSName() {
  struct utsname u;
  if (uname(&u) != 0) return "linux";
  return ToLower(u.sysname);
}

// The services a data source's clients call, by the host label that names
// them, with their AWS_ENDPOINT_URL_<SERVICE> suffixes.
constexpr std::pair<std::string_view, std::string_view> kDataSourceServices[] = {
    {"redshift-data", "REDSHIFT_DATA"},
    {"redshift", "REDSHIFT"},
    {"redshift-serverless", "REDSHIFT_SERVERLESS"},
    {"secretsmanager", "SECRETS_MANAGER"},
};

class DefaultProvider final : public ConfigProvider {
 public:
  explicit DefaultProvider(std::shared_ptr<AWSAPIClient> client) : client_(std::move(client)) {}

  Result<aws::Config> GetConfig(const Context& ctx, const Settings& settings) override {
    const log::Logger logger = log::Default().FromContext(ctx);
    const AuthType auth_type = settings.GetAuthType();
    auto [auth, present] = ReadAuthSettingsFromContext(ctx);
    (void)present;

    // Both permission checks come before the cache lookup, so a configuration cached earlier is
    // not handed out once the context's settings forbid it. An empty list of allowed providers
    // refuses every auth type.
    bool allowed = false;
    for (const std::string& p : auth.AllowedAuthProviders) allowed = allowed || p == auth_type;
    if (!allowed) return DownstreamErrorf(kErrNonAllowedAuth, auth_type);
    if (!settings.AssumeRoleARN.empty() && !auth.AssumeRoleEnabled) {
      return DownstreamError(Error::New(std::string(kErrAssumeRoleDisabled)));
    }

    // The key is taken from the caller's settings, before the external ID is replaced in the
    // working copy below. Lookup and store must use this same key.
    const uint64_t key = settings.Hash();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = cache_.find(key); it != cache_.end()) {
        logger.Debug("returning config from cache");
        return it->second;
      }
    }
    logger.Debug("creating new config");
    // The lock is already released here, so a slow load does not hold up other callers.
    std::vector<aws::LoadOption> options = BaseOptionsWithAuthSettings(settings, ctx, &auth);
    logger.Debug(Sprintf("Using auth type: %s", auth_type));
    Settings s = settings;
    if (auth_type == kAuthTypeDefault || auth_type == kAuthTypeEC2IAMRole) {
      // The default chain decides.
    } else if (auth_type == kAuthTypeKeys) {
      options.push_back(WithStaticCredentials(s, *client_));
    } else if (auth_type == kAuthTypeSharedCreds) {
      options.push_back(WithSharedCredentials(s));
    } else if (auth_type == kAuthTypeVantrelAssumeRole) {
      // The data source's own external ID is used only when the flag is set and the ID is not
      // empty; otherwise the host-wide one replaces whatever the settings held. This must happen
      // before WithAssumeRole reads s.ExternalID further down.
      if (s.UsePerDatasourceExternalID.value_or(false) && !s.VantrelExternalID.empty()) {
        s.ExternalID = s.VantrelExternalID;
      } else {
        s.ExternalID = auth.ExternalID;
      }
      options.push_back(WithVantrelAssumeRole(s, *client_));
    } else {
      // Reached when the host's allow list names a type that has no branch here.
      return DownstreamErrorf(kErrUnknownAuthType, auth_type);
    }
    // A failed load returns before the store below, so errors are not cached and the next call
    // tries again.
    VT_ASSIGN_OR_RETURN(aws::Config cfg, client_->LoadDefaultConfig(ctx, options));
    if (!s.AssumeRoleARN.empty()) {
      // The second load gets the base options again but no source credential option. The source
      // credentials live on in the STS client that WithAssumeRole builds from the first cfg, which
      // is why cfg may then be overwritten.
      std::vector<aws::LoadOption> second = BaseOptionsWithAuthSettings(s, ctx, &auth);
      second.push_back(WithAssumeRole(s, cfg, *client_, auth.SessionDuration));
      VT_ASSIGN_OR_RETURN(cfg, client_->LoadDefaultConfig(ctx, second));
    }
    std::lock_guard<std::mutex> lock(mu_);
    cache_[key] = cfg;
    return cfg;
  }

 private:
  // Must stay alive while options run: the one from WithVantrelAssumeRole keeps a plain pointer to
  // this object.
  std::shared_ptr<AWSAPIClient> client_;
  // Guards cache_ only.
  std::mutex mu_;
  // Finished configurations by settings hash. Entries are added or overwritten but not removed, so
  // they last as long as the provider.
  std::unordered_map<uint64_t, aws::Config> cache_;
};

}  // namespace

Result<aws::Config> AWSAPIClient::LoadDefaultConfig(const Context& ctx,
                                                    const std::vector<aws::LoadOption>& options) {
  // The aws:: qualifier selects the library function; without it the method would call itself.
  return aws::LoadDefaultConfig(ctx, options);
}
std::shared_ptr<aws::sts::Client> AWSAPIClient::NewSTSClientFromConfig(const aws::Config& cfg) {
  return aws::NewSTSClient(cfg);
}
std::shared_ptr<aws::CredentialsProvider> AWSAPIClient::NewAssumeRoleProvider(
    std::shared_ptr<aws::sts::Client> client, aws::AssumeRoleOptions options) {
  return aws::NewAssumeRoleProvider(std::move(client), std::move(options));
}
std::shared_ptr<aws::CredentialsProvider> AWSAPIClient::NewCredentialsCache(
    std::shared_ptr<aws::CredentialsProvider> provider) {
  return aws::NewCredentialsCache(std::move(provider));
}
// Returns null when the HTTP client cannot be built, so a caller must test the result.
std::shared_ptr<aws::CredentialsProvider> AWSAPIClient::NewEC2RoleCreds() {
  Result<std::shared_ptr<httpclient::Client>> http = httpclient::NewProvider()->New();
  if (!http.ok()) return nullptr;
  return aws::NewIMDSCredentialsProvider(*http, {});
}
std::shared_ptr<aws::CredentialsProvider> AWSAPIClient::NewStaticCredentialsProvider(
    const std::string& access_key, const std::string& secret_key,
    const std::string& session_token) {
  return aws::NewStaticCredentialsProvider(access_key, secret_key, session_token);
}

std::shared_ptr<ConfigProvider> NewConfigProvider() {
  return NewConfigProviderWithClient(std::make_shared<AWSAPIClient>());
}
std::shared_ptr<ConfigProvider> NewConfigProviderWithClient(std::shared_ptr<AWSAPIClient> client) {
  return std::make_shared<DefaultProvider>(std::move(client));
}

bool IsOptInRegion(std::string_view region) {
  for (std::string_view r : kOptInRegions) {
    if (r == region) return true;
  }
  return false;
}

aws::LoadOption WithRegion(const Settings& s) {
  std::string region = s.Region;
  return [region](aws::LoadOptions& o) -> Error {
    // An empty region or the word "default" leaves the region already in the load options
    // untouched.
    if (!region.empty() && region != "default") o.Region = region;
    return nullptr;
  };
}

EndpointUse ClassifyEndpoint(std::string_view endpoint) {
  EndpointUse use;
  if (endpoint.empty() || endpoint == "default") return use;
  const aws::EndpointHostName name = aws::ParseEndpointHost(endpoint);
  if (name.fips && name.aws_public) {
    // AWS's own FIPS host of a service: FIPS endpoints for every client,
    // each at its own FIPS host.
    use.fips = true;
    return use;
  }
  if (name.service == "sts") {
    // sts.<region>.amazonaws.com, sts.amazonaws.com, sts-fips.…, or an
    // interface VPC endpoint vpce-….sts.<region>.vpce.amazonaws.com.
    use.sts = true;
    return use;
  }
  if (name.regional) {
    for (const auto& [label, id] : kDataSourceServices) {
      if (name.service == label) {
        use.services = {std::string(id)};
        return use;
      }
    }
  }
  // A gateway or a stand-in that serves every service.
  for (const auto& [label, id] : kDataSourceServices) use.services.emplace_back(id);
  return use;
}

aws::LoadOption WithEndpoint(const Settings& s) {
  std::string endpoint = s.Endpoint;
  return [endpoint](aws::LoadOptions& o) -> Error {
    const EndpointUse use = ClassifyEndpoint(endpoint);
    if (use.fips) {
      o.UseFIPSEndpoint = true;
      return nullptr;
    }
    if (use.sts) {
      log::Default().Warn(
          "the data source endpoint is an STS endpoint and is not used: STS follows "
          "AWS_ENDPOINT_URL_STS or the shared profile",
          {"host", aws::ParseEndpointHost(endpoint).host});
      return nullptr;
    }
    if (use.services.empty()) return nullptr;
    Result<std::string> url = aws::NormalizeEndpointURL(endpoint);
    if (!url.ok()) return DownstreamError(url.error());
    for (const std::string& id : use.services) o.ServiceEndpoints[id] = *url;
    return nullptr;
  };
}

aws::LoadOption WithHTTPClientFromAuthSettings(const Settings& s, const AuthSettings* auth,
                                               const Context& ctx) {
  std::shared_ptr<httpclient::Client> given = s.HTTPClient;
  // The type "env" counts as having no per data source proxy, and so does a null auth or a
  // disabled host-wide switch.
  const bool per_ds_proxy = auth && auth->PerDatasourceHTTPProxyEnabled &&
                            s.PerDatasourceProxySettings &&
                            s.PerDatasourceProxySettings->ProxyType != "env";
  std::string proxy_type =
      s.PerDatasourceProxySettings ? s.PerDatasourceProxySettings->ProxyType : "";
  std::optional<proxy::Options> socks;
  // This function returns an option and not a Result, so a failed proxy lookup is kept here and
  // reported when the option runs.
  Error socks_err;
  if (s.ProxyOptions && s.ProxyOptions->Enabled) {
    // Works on a copy, so filling in the client configuration does not change the caller's
    // settings.
    socks = *s.ProxyOptions;
    if (!socks->ClientCfg) {
      Result<std::optional<proxy::ClientCfg>> c =
          httpclient::ProxyClientConfig(backend::VantrelConfigFromContext(ctx));
      if (!c.ok()) {
        socks_err = c.error();
      } else if (!*c) {
        socks_err = Error::New("the host configuration enables no secure SOCKS proxy");
      } else {
        socks->ClientCfg = std::move(*c);
      }
    }
  }
  // Everything is captured by value, because the option may run after the settings and context
  // references have gone.
  return [given, per_ds_proxy, proxy_type, socks, socks_err](aws::LoadOptions& o) -> Error {
    if (per_ds_proxy && (proxy_type == "url" || proxy_type == "none")) {
      // Our HTTP clients fix their proxy when they are built (from the
      // data source's own HTTP settings); one cannot be re-pointed here.
      return DownstreamError(
          Errorf("per data source proxy type %s is not supported for AWS calls; configure the "
                 "proxy on the data source's HTTP client",
                 Quote(proxy_type)));
    }
    std::shared_ptr<httpclient::Client> client = given;
    if (socks) {
      auto fail = [](Error cause) {
        return Errorf("error configuring Secure Socks proxy for Transport: %w", cause);
      };
      if (socks_err) return fail(socks_err);
      if (client) {
        // A built client cannot be given a dialer afterwards: it must have
        // been built with one.
        auto* chain = dynamic_cast<httpclient::ChainClient*>(client.get());
        // A client of another type makes the cast yield null and is refused as well, since nothing
        // shows that it dials through the proxy.
        if (!chain || !chain->transport() || !chain->transport()->DialsThroughProxy()) {
          return fail(Error::New("the given HTTP client does not dial through the proxy"));
        }
      } else {
        httpclient::Options ho;
        ho.ProxyOptions = socks;
        Result<std::shared_ptr<httpclient::Client>> made = httpclient::NewProvider()->New(ho);
        if (!made.ok()) return fail(made.error());
        client = *made;
      }
    }
    // Reached without a client only when none was given and no SOCKS proxy is enabled; the proxy
    // branch has either set one or returned an error.
    if (!client) {
      Result<std::shared_ptr<httpclient::Client>> made = httpclient::NewProvider()->New();
      if (!made.ok()) return made.error();
      client = *made;
    }
    o.HTTPClient = std::move(client);
    return nullptr;
  };
}

aws::LoadOption WithUserAgent(const Settings& s) {
  Result<buildinfo::Info> info = buildinfo::GetBuildInfo();
  std::string version = info.ok() && !info->Version.empty() ? info->Version : "dev";
  std::string host_version;
  if (const char* v = std::getenv("VT_VERSION"); v && *v)
    host_version = v;
  else
    host_version = "?";
  // Only the presence of the variable counts: even an empty value or "false" reports true.
  const bool managed = std::getenv("AMAZON_MANAGED_VANTREL") != nullptr;
  std::string product = s.UserAgent;
  return [=](aws::LoadOptions& o) -> Error {
    o.UserAgentItems.push_back({std::string(kAWSClientName), std::string(kAWSClientVersion)});
    // The whole text goes in the name with an empty version, for example "(gcc13.2.0; linux;)".
    o.UserAgentItems.push_back({Sprintf("(%s; %s;)", RuntimeVersion(), OSName()), ""});
    if (!product.empty()) o.UserAgentItems.push_back({product, version});
    o.UserAgentItems.push_back({"Vantrel", host_version});
    o.UserAgentItems.push_back({"AMV", managed ? "true" : "false"});
    return nullptr;
  };
}

aws::LoadOption WithStaticCredentials(const Settings& s, AWSAPIClient& client) {
  // The provider is made right away, so the option does not need the client afterwards.
  auto provider = client.NewStaticCredentialsProvider(s.AccessKey, s.SecretKey, s.SessionToken);
  return [provider](aws::LoadOptions& o) -> Error {
    o.Credentials = provider;
    return nullptr;
  };
}

aws::LoadOption WithSharedCredentials(const Settings& s) {
  std::string profile = s.CredentialsProfile, path = s.CredentialsPath;
  return [profile, path](aws::LoadOptions& o) -> Error {
    o.SharedConfigProfile = profile;
    if (!path.empty()) o.SharedCredentialsFiles = {path};
    return nullptr;
  };
}

aws::LoadOption WithVantrelAssumeRole(const Settings& s, AWSAPIClient& client,
                                      CredentialFilePaths paths) {
  std::string path = s.CredentialsPath;
  // Kept as a plain pointer and used when the option runs, so the client must outlive the option.
  AWSAPIClient* c = &client;
  return [path, c, paths = std::move(paths)](aws::LoadOptions& o) -> Error {
    const log::Logger& logger = log::Default();
    struct stat st;
    // The files are looked up when the option runs, and both must exist. With only one of them
    // present, the shared profile is used.
    const bool exist =
        stat(paths.AccessKeyPath.c_str(), &st) == 0 && stat(paths.SecretKeyPath.c_str(), &st) == 0;
    if (exist) {
      if (Error unsafe = CheckMountedCredentials(paths)) {
        logger.Warn(
            "mounted source credentials for Vantrel Assume Role refused: they could be replaced by "
            "another user",
            {"reason", unsafe.Message()});
      } else {
        logger.Debug("using mounted source credentials for Vantrel Assume Role");
        o.Credentials = c->NewCredentialsCache(
            std::make_shared<VantrelAssumeRoleProvider>(paths, std::chrono::minutes(15), nullptr));
        return nullptr;
      }
    } else {
      logger.Debug(
          "mounted source credentials not found for Vantrel Assume Role, falling back to shared "
          "profile",
          {"profile", std::string(kAssumeRoleCredentialsProfile)});
    }
    // Reached both when the mounted files are missing and when they were refused. The path from
    // the settings replaces the credentials file list only if it is set.
    o.SharedConfigProfile = std::string(kAssumeRoleCredentialsProfile);
    if (!path.empty()) o.SharedCredentialsFiles = {path};
    return nullptr;
  };
}

aws::LoadOption WithAssumeRole(const Settings& s, const aws::Config& cfg, AWSAPIClient& client,
                               std::optional<std::chrono::nanoseconds> duration) {
  // The region is changed on a copy, so only the STS client moves: with eu-south-1 it calls
  // us-east-1, while the configuration being built keeps eu-south-1.
  aws::Config copy = cfg;
  if (IsOptInRegion(copy.Region)) copy.Region = "us-east-1";
  std::shared_ptr<aws::sts::Client> sts = client.NewSTSClientFromConfig(copy);
  aws::AssumeRoleOptions ao;
  ao.RoleARN = s.AssumeRoleARN;
  if (!s.ExternalID.empty()) ao.ExternalID = s.ExternalID;
  // Without a duration the library's default stands. A given one is first clamped to the allowed
  // range and then cut to whole seconds.
  if (duration) {
    ao.Duration = std::chrono::duration_cast<std::chrono::seconds>(
        std::clamp(*duration, kMinSessionDuration, kMaxSessionDuration));
  }
  auto provider = client.NewCredentialsCache(client.NewAssumeRoleProvider(sts, ao));
  return [provider](aws::LoadOptions& o) -> Error {
    o.Credentials = provider;
    return nullptr;
  };
}

std::vector<aws::LoadOption> BaseOptionsWithAuthSettings(const Settings& s, const Context& ctx,
                                                         const AuthSettings* auth) {
  return {WithRegion(s), WithEndpoint(s), WithHTTPClientFromAuthSettings(s, auth, ctx),
          WithUserAgent(s)};
}

}  // namespace vt::awsauth
