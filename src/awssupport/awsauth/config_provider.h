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
// The data source's endpoint: a FIPS host ("-fips.") turns FIPS endpoints
// on; "default" and STS hosts are ignored; any other must be https (plain
// http only to a loopback host) and redirects one service only: the one
// its host names (first label, or the second after a "vpce-" label:
// redshift-data, redshift-serverless, redshift, secretsmanager), else the
// Redshift Data API. Local stand-ins that serve every service are given the
// others through AWS_ENDPOINT_URL_<SERVICE>.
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
