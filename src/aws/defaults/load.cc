/*
 * Turns options, environment variables and the shared files into a Config. LoadDefaultConfig fills
 * in region, endpoints and HTTP client first, because Resolver builds its STS and metadata
 * providers from that half-finished Config. It then tries the credential sources one after another
 * until one yields a provider, and puts a cache around it. Resolver::Profile follows
 * source_profile links recursively; a null provider from it means that the profile names no
 * credentials, which is not an error in itself.
 */
#include "aws/defaults/load.h"

#include <set>

#include "aws/credentials/cache.h"
#include "aws/credentials/shared_files.h"
#include "aws/credentials/sources.h"
#include "aws/endpoints/endpoints.h"
#include "aws/services/clients.h"
#include "aws/stscreds/assume_role.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "sdk/httpclient/provider.h"

namespace vt::aws {

namespace {

bool IsTrue(std::string_view v) { return EqualFold(TrimSpace(v), "true"); }

std::string Get(const Profile* p, const char* key) {
  if (!p) return "";
  auto it = p->find(key);
  return it == p->end() ? "" : it->second;
}

// The error of a profile whose credentials come from IAM Identity Center.
Error UnsupportedSSO(const std::string& profile) {
  return Errorf("profile %q uses SSO credentials, which this plugin does not support", profile);
}

bool UsesSSO(const Profile* p) {
  return !Get(p, "sso_start_url").empty() || !Get(p, "sso_session").empty() ||
         !Get(p, "sso_account_id").empty() || !Get(p, "sso_role_name").empty();
}

// True when SSO is the only credential source the profile names.
bool OnlySSO(const Profile* p) {
  return UsesSSO(p) && Get(p, "role_arn").empty() && Get(p, "aws_access_key_id").empty() &&
         Get(p, "credential_process").empty();
}

// Holds references, so it must not outlive the options, shared files and Config of the
// LoadDefaultConfig call that builds it. STS and http read `base` when called, so region,
// endpoints and client have to be set in it before the first call.
struct Resolver {
  const LoadOptions& o;
  const SharedConfig& shared;
  const Config& base;  // region, HTTP client, endpoints for STS

  std::shared_ptr<httpclient::Client> http() const { return base.HTTPClient; }

  std::shared_ptr<CredentialsProvider> IMDS(const Profile* p) const {
    IMDSOptions io;
    std::string ep = o.EC2MetadataEndpoint;
    if (ep.empty()) ep = o.Env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (ep.empty()) ep = Get(p, "ec2_metadata_service_endpoint");
    if (!ep.empty()) io.endpoint = ep;
    return NewIMDSCredentialsProvider(http(), io);
  }

  std::shared_ptr<sts::Client> STS(std::shared_ptr<CredentialsProvider> source) const {
    Config c = base;
    // ResolveEndpoint refuses an empty region, so role calls fall back to this one. The change is
    // made on a copy, and the caller's Config keeps its empty region.
    if (c.Region.empty()) c.Region = "us-east-1";
    c.Credentials = source ? NewCredentialsCache(std::move(source)) : nullptr;
    return NewSTSClient(c);
  }

  Result<std::optional<std::chrono::seconds>> Duration(const std::string& profile,
                                                       const Profile* p) const {
    std::string d = Get(p, "duration_seconds");
    if (d.empty()) return std::optional<std::chrono::seconds>();
    // At most six digits, so the largest value is 999999 and std::stoi can neither overflow nor
    // throw. "3600" gives 3600 seconds; "1h" and "-5" are refused.
    if (d.size() > 6 || d.find_first_not_of("0123456789") != std::string::npos) {
      return Errorf("profile %s: duration_seconds must be a number of seconds", Quote(profile));
    }
    return std::optional<std::chrono::seconds>(std::chrono::seconds(std::stoi(d)));
  }

  // The credentials a profile names, or null when it names none.
  Result<std::shared_ptr<CredentialsProvider>> Profile(const std::string& name,
                                                       std::vector<std::string>& visited) const {
    const aws::Profile* p = shared.Find(name);
    if (!p) return Errorf("profile %s not found in the shared config files", Quote(name));
    // The path from the chosen profile down to this one, used by the loop check and to spot the
    // start of the chain. Callers must pass in an empty vector.
    visited.push_back(name);
    const bool first = visited.size() == 1;
    const std::string key = Get(p, "aws_access_key_id"), secret = Get(p, "aws_secret_access_key");
    const std::string role = Get(p, "role_arn");
    auto statics = [&]() -> Result<std::shared_ptr<CredentialsProvider>> {
      if (secret.empty()) {
        return Errorf("profile %s: aws_access_key_id without aws_secret_access_key", Quote(name));
      }
      auto v = CredentialValue{
          {key, secret, Get(p, "aws_session_token")}, "SharedConfigCredentials", {}};
      // The value is captured by copy because the provider lives on after the locals of this call
      // are gone.
      return std::shared_ptr<CredentialsProvider>(std::make_shared<FuncProvider>(
          [v](const Context&) -> Result<CredentialValue> { return v; }));
    };
    // A profile reached as the source of another uses its own keys first.
    if (!first && !key.empty()) return statics();
    // In the chosen profile the role comes before its own keys. If a has role_arn and
    // source_profile = b, and b has both keys and a role_arn, then b's keys are used to assume a's
    // role and b's role is ignored.
    if (!role.empty()) {
      std::shared_ptr<CredentialsProvider> source;
      const std::string src = Get(p, "source_profile"), cs = Get(p, "credential_source");
      const std::string token_file = Get(p, "web_identity_token_file");
      if (!src.empty()) {
        // A profile may name itself as source to assume the role with its own keys. Without an
        // access key the same setting falls to the loop check below, which finds the name already
        // in `visited`.
        if (src == name && !key.empty()) {
          VT_ASSIGN_OR_RETURN(source, statics());
        } else {
          // Ends the recursion for circular links: when a names b and b names a, `visited` holds a
          // and b by the time b is read, and the message shows a, b, a.
          for (const std::string& v : visited) {
            if (v == src) {
              std::string chain;
              for (const std::string& x : visited) chain += x + " -> ";
              return Errorf("profile chain loop: %s%s", chain, src);
            }
          }
          VT_ASSIGN_OR_RETURN(source, Profile(src, visited));
          // A source without credentials is an error here, whereas LoadDefaultConfig moves on to
          // the next source when the top profile names none.
          if (!source)
            return Errorf("profile %s: source profile %s has no credentials", Quote(name),
                          Quote(src));
        }
      } else if (!cs.empty()) {
        if (cs == "Environment")
          source = NewEnvCredentialsProvider(o.Env);
        else if (cs == "Ec2InstanceMetadata")
          source = IMDS(p);
        else if (cs == "EcsContainer")
          source = NewContainerCredentialsProvider(o.Env, http());
        else
          return Errorf("profile %s: unknown credential_source %s", Quote(name), Quote(cs));
      } else if (!token_file.empty()) {
        WebIdentityRoleOptions w{role, token_file, Get(p, "role_session_name"), {}};
        VT_ASSIGN_OR_RETURN(w.Duration, Duration(name, p));
        return NewWebIdentityRoleProvider(STS(nullptr), w);
      } else {
        return Errorf(
            "profile %s: role_arn needs source_profile, credential_source or "
            "web_identity_token_file",
            Quote(name));
      }
      AssumeRoleOptions a;
      a.RoleARN = role;
      a.RoleSessionName = Get(p, "role_session_name");
      if (std::string ext = Get(p, "external_id"); !ext.empty()) a.ExternalID = ext;
      VT_ASSIGN_OR_RETURN(a.Duration, Duration(name, p));
      return NewAssumeRoleProvider(STS(std::move(source)), a);
    }
    if (!key.empty()) return statics();
    if (std::string cmd = Get(p, "credential_process"); !cmd.empty()) {
      return NewProcessCredentialsProvider(cmd);
    }
    // Tested last, so SSO keys do not matter in a profile that also has a role, an access key or a
    // process.
    if (UsesSSO(p)) return UnsupportedSSO(name);
    return std::shared_ptr<CredentialsProvider>();
  }
};

}  // namespace

Result<Config> LoadDefaultConfig(const Context& /*ctx*/, const std::vector<LoadOption>& options) {
  LoadOptions o;
  for (const LoadOption& opt : options) {
    if (opt) VT_RETURN_IF_ERROR(opt(o));
  }
  const Environment& env = o.Env;

  std::string profile_name = o.SharedConfigProfile;
  bool explicit_profile = !profile_name.empty();
  if (profile_name.empty()) profile_name = env.Get("AWS_PROFILE");
  if (profile_name.empty()) profile_name = env.Get("AWS_DEFAULT_PROFILE");
  // Has to run before "default" is filled in below. AWS_PROFILE=default therefore counts as chosen
  // and goes ahead of the environment keys, while the same name reached by fallback does not.
  explicit_profile = explicit_profile || !profile_name.empty();
  if (profile_name.empty()) profile_name = "default";

  std::vector<std::string> config_files = o.SharedConfigFiles,
                           creds_files = o.SharedCredentialsFiles;
  if (config_files.empty()) config_files.push_back(DefaultConfigFile(env));
  if (creds_files.empty()) creds_files.push_back(DefaultCredentialsFile(env));
  VT_ASSIGN_OR_RETURN(SharedConfig shared, LoadSharedConfig(config_files, creds_files, env));
  const Profile* profile = shared.Find(profile_name);
  // A chosen profile that is missing is tolerated only when the caller brings its own credentials.
  // A missing default profile is no error, and `profile` then stays null, which Get reads as a
  // profile without keys.
  if (!profile && explicit_profile && o.Credentials == nullptr) {
    return Errorf("failed to get shared config profile, %s", profile_name);
  }

  Config cfg;
  cfg.Now = o.Now;
  cfg.Region = o.Region;
  if (cfg.Region.empty()) cfg.Region = env.Get("AWS_REGION");
  if (cfg.Region.empty()) cfg.Region = env.Get("AWS_DEFAULT_REGION");
  if (cfg.Region.empty()) cfg.Region = Get(profile, "region");
  // An empty region is left for ResolveEndpoint to report. A set one is checked now because it
  // becomes part of host names.
  if (!cfg.Region.empty() && !ValidRegion(cfg.Region)) {
    return Errorf("invalid AWS region %s", Quote(cfg.Region));
  }

  if (o.UseFIPSEndpoint) {
    cfg.UseFIPSEndpoint = *o.UseFIPSEndpoint;
  } else if (auto v = env.Lookup("AWS_USE_FIPS_ENDPOINT")) {
    // A variable that is set decides even when it says false, so it can switch off the profile's
    // use_fips_endpoint.
    cfg.UseFIPSEndpoint = IsTrue(*v);
  } else {
    cfg.UseFIPSEndpoint = IsTrue(Get(profile, "use_fips_endpoint"));
  }

  cfg.BaseEndpoint = o.BaseEndpoint;
  const bool ignore_configured = IsTrue(env.Get("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) ||
                                 IsTrue(Get(profile, "ignore_configured_endpoint_urls"));
  if (!ignore_configured) {
    if (cfg.BaseEndpoint.empty()) cfg.BaseEndpoint = env.Get("AWS_ENDPOINT_URL");
    if (cfg.BaseEndpoint.empty()) cfg.BaseEndpoint = Get(profile, "endpoint_url");
    for (const char* id :
         {"REDSHIFT_DATA", "REDSHIFT", "REDSHIFT_SERVERLESS", "SECRETS_MANAGER", "STS"}) {
      std::string v = env.Get(std::string("AWS_ENDPOINT_URL_") + id);
      if (!v.empty()) cfg.ServiceEndpoints[id] = v;
    }
  }
  // Written after the variables so that an option replaces the variable's URL for the same id. The
  // ignore switch above does not touch options.
  for (const auto& [id, url] : o.ServiceEndpoints) cfg.ServiceEndpoints[id] = url;
  // Only checks the URLs, so that a bad one fails the load and not a later request. They are
  // stored as given, and ResolveEndpoint normalizes them on use.
  if (!cfg.BaseEndpoint.empty()) VT_RETURN_IF_ERROR(NormalizeEndpointURL(cfg.BaseEndpoint).error());
  for (const auto& [id, url] : cfg.ServiceEndpoints) {
    Result<std::string> n = NormalizeEndpointURL(url);
    if (!n.ok()) return Errorf("AWS_ENDPOINT_URL_%s: %w", id, n.error());
  }

  cfg.HTTPClient = o.HTTPClient;
  if (!cfg.HTTPClient) {
    VT_ASSIGN_OR_RETURN(cfg.HTTPClient, httpclient::NewProvider()->New());
  }
  cfg.UserAgentItems = o.UserAgentItems;
  if (o.Retry) cfg.Retry = *o.Retry;

  // Given credentials are used as they are, with no cache put around them here.
  if (o.Credentials) {
    cfg.Credentials = o.Credentials;
    return cfg;
  }

  // The default chain.
  Resolver r{o, shared, cfg};
  std::shared_ptr<CredentialsProvider> provider;
  // A profile chosen explicitly (option or AWS_PROFILE) wins over the
  // environment keys, as in the SDKs; the default profile comes after them.
  if (explicit_profile && profile) {
    std::vector<std::string> visited;
    VT_ASSIGN_OR_RETURN(provider, r.Profile(profile_name, visited));
  }
  // The steps from here on run only while `provider` is null, so the first source found wins. A
  // chosen profile that names no credentials ends up here too.
  if (!provider && HasEnvCredentials(env)) {
    provider = NewEnvCredentialsProvider(env);
  }
  // The default profile is one source among others: when its only
  // credentials are SSO (which this plugin cannot use), the chain goes on
  // to the next source instead of failing; a chosen profile (explicit, or
  // the source of a role) that needs SSO fails with a clear error.
  std::string passed_sso;
  if (!provider && !explicit_profile && profile) {
    if (OnlySSO(profile)) {
      passed_sso = profile_name;
    } else {
      std::vector<std::string> visited;
      VT_ASSIGN_OR_RETURN(provider, r.Profile(profile_name, visited));
    }
  }
  if (!provider && !env.Get("AWS_WEB_IDENTITY_TOKEN_FILE").empty() &&
      !env.Get("AWS_ROLE_ARN").empty()) {
    provider = NewWebIdentityRoleProvider(
        r.STS(nullptr), {env.Get("AWS_ROLE_ARN"), env.Get("AWS_WEB_IDENTITY_TOKEN_FILE"),
                         env.Get("AWS_ROLE_SESSION_NAME"), std::nullopt});
  }
  if (!provider && HasContainerCredentials(env)) {
    provider = NewContainerCredentialsProvider(env, cfg.HTTPClient);
  }
  if (!provider) {
    if (IsTrue(env.Get("AWS_EC2_METADATA_DISABLED"))) {
      provider = NewFailingProvider(Error::New(
          "no AWS credentials found: no environment keys, no usable shared profile, no web "
          "identity, no "
          "container credentials, and instance metadata is disabled (AWS_EC2_METADATA_DISABLED)"));
    } else {
      // Metadata is picked without testing that the service exists, so on a machine without it the
      // failure shows at Retrieve, not here.
      provider = r.IMDS(profile);
    }
    if (!passed_sso.empty()) {
      // Only the fallback was left: say why the profile was passed over.
      provider = std::make_shared<FuncProvider>(
          [inner = std::move(provider),
           why = UnsupportedSSO(passed_sso)](const Context& ctx) -> Result<CredentialValue> {
            Result<CredentialValue> v = inner->Retrieve(ctx);
            if (!v.ok())
              return Errorf("%v, and no other credential source answered: %w", why, v.error());
            return v;
          });
    }
  }
  cfg.Credentials = NewCredentialsCache(std::move(provider));
  return cfg;
}

}  // namespace vt::aws
