// The AWS configuration builder: checks a data source's `Settings` against
// the host-wide `AuthSettings`, picks the credential source for the auth
// type, optionally assumes a role, and caches the finished configuration
// under the settings' hash.
//
// Thread-safety: GetConfig may be called from many threads at once. No lock
// is held while a configuration is built, so two threads may build the same
// one; the later store wins.
#ifndef VT_AWSSUPPORT_AWSAUTH_CONFIG_PROVIDER_H_
#define VT_AWSSUPPORT_AWSAUTH_CONFIG_PROVIDER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/credentials/cache.h"
#include "aws/defaults/load.h"
#include "aws/services/sts.h"
#include "aws/stscreds/assume_role.h"
#include "awssupport/awsauth/auth_settings.h"
#include "awssupport/awsauth/settings.h"
#include "awssupport/awsauth/vantrel_assume_role.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::awsauth {

// The messages of the builder.
inline constexpr std::string_view kErrNonAllowedAuth = "trying to use non-allowed auth method %s";
inline constexpr std::string_view kErrAssumeRoleDisabled =
    "trying to use assume role but it is disabled in vantrel config";
inline constexpr std::string_view kErrUnknownAuthType = "unknown auth type: %s";

// Factory of AWS client objects; tests replace it to observe what the
// builder asks for.
class AWSAPIClient {
 public:
  virtual ~AWSAPIClient() = default;
  virtual Result<aws::Config> LoadDefaultConfig(const Context& ctx,
                                                const std::vector<aws::LoadOption>& options);
  virtual std::shared_ptr<aws::sts::Client> NewSTSClientFromConfig(const aws::Config& cfg);
  virtual std::shared_ptr<aws::CredentialsProvider> NewAssumeRoleProvider(
      std::shared_ptr<aws::sts::Client> client, aws::AssumeRoleOptions options);
  virtual std::shared_ptr<aws::CredentialsProvider> NewCredentialsCache(
      std::shared_ptr<aws::CredentialsProvider> provider);
  virtual std::shared_ptr<aws::CredentialsProvider> NewEC2RoleCreds();
  virtual std::shared_ptr<aws::CredentialsProvider> NewStaticCredentialsProvider(
      const std::string& access_key, const std::string& secret_key,
      const std::string& session_token);
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  virtual Result<aws::Config> GetConfig(const Context& ctx, const Settings& settings) = 0;
};

// A provider with its own empty cache.
std::shared_ptr<ConfigProvider> NewConfigProvider();
// The same over a given factory.
std::shared_ptr<ConfigProvider> NewConfigProviderWithClient(std::shared_ptr<AWSAPIClient> client);

// The option builders. Each returns an option that edits the load options
// when `LoadDefaultConfig` runs it.
aws::LoadOption WithRegion(const Settings& s);
// What a data source's endpoint redirects. The data source's endpoint
// applies to the clients made with its credentials (Redshift Data API,
// Redshift, Redshift Serverless, Secrets Manager), never to STS: the
// AssumeRole call is signed with the source identity, whose session token
// must not reach a host a data source names. Operators point STS with
// AWS_ENDPOINT_URL_STS or the shared profile.
//  - empty or "default": nothing;
//  - AWS's own FIPS host of a service, <service>-fips.<region>.<partition
//    suffix> (with or without scheme): FIPS endpoints for every client, the
//    text itself unused. Other hosts with "-fips." in them (a FIPS VPC
//    endpoint, a gateway) are custom endpoints like any other;
//  - a host whose first label, or second after a "vpce-…" label, is "sts"
//    or "sts-fips": an STS endpoint, unused;
//  - a host shaped like an AWS endpoint of one of the four services,
//    <service>[-fips].<region>.… or vpce-….<service>[-fips].<region>.…:
//    that service only;
//  - any other host (a gateway, a local stand-in): all four.
struct EndpointUse {
  bool fips = false;
  bool sts = false;
  // AWS_ENDPOINT_URL_<SERVICE> suffixes of the services redirected.
  std::vector<std::string> services;
};
EndpointUse ClassifyEndpoint(std::string_view endpoint);
// Applies ClassifyEndpoint: the endpoint (https, or plain http to a
// loopback host only) becomes the endpoint of each service it redirects.
aws::LoadOption WithEndpoint(const Settings& s);
// `auth` absent: no per data source proxy. With enabled `s.ProxyOptions`
// every AWS call goes through the secure SOCKS proxy (its client settings
// from the options, else from the host configuration of `ctx`): a client
// is built with it, or the given client must already dial through a proxy.
// Otherwise the option fails with "error configuring Secure Socks proxy for
// Transport: %w"; requests never go direct.
aws::LoadOption WithHTTPClientFromAuthSettings(const Settings& s, const AuthSettings* auth,
                                               const Context& ctx = Context::Background());
aws::LoadOption WithUserAgent(const Settings& s);
aws::LoadOption WithStaticCredentials(const Settings& s, AWSAPIClient& client);
aws::LoadOption WithSharedCredentials(const Settings& s);
// `paths`: where the host mounts the source keys.
aws::LoadOption WithVantrelAssumeRole(const Settings& s, AWSAPIClient& client,
                                      CredentialFilePaths paths = MountedCredentialFilePaths());
aws::LoadOption WithAssumeRole(const Settings& s, const aws::Config& cfg, AWSAPIClient& client,
                               std::optional<std::chrono::nanoseconds> duration);

// Region, endpoint, HTTP client and user agent, in that order.
std::vector<aws::LoadOption> BaseOptionsWithAuthSettings(const Settings& s, const Context& ctx,
                                                         const AuthSettings* auth);
inline std::vector<aws::LoadOption> BaseOptions(const Settings& s, const Context& ctx) {
  return BaseOptionsWithAuthSettings(s, ctx, nullptr);
}

// Regions that must use the global STS region for assume-role calls.
bool IsOptInRegion(std::string_view region);

}  // namespace vt::awsauth

#endif  // VT_AWSSUPPORT_AWSAUTH_CONFIG_PROVIDER_H_
