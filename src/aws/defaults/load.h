// LoadDefaultConfig: builds a Config the way the AWS SDKs do, from explicit
// options, the environment and the shared configuration files.
//
// Region: the `Region` option, else AWS_REGION, else AWS_DEFAULT_REGION,
// else the region of the selected profile.
// Credentials: the `Credentials` option, else the default chain, in the
// SDKs' order:
//   0. a profile chosen explicitly (option or AWS_PROFILE), when it names
//      credentials;
//   1. environment keys (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
//      AWS_SESSION_TOKEN);
//   2. the default profile of the shared files (AWS_CONFIG_FILE,
//      AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE): static keys, role chains
//      through `source_profile`/`credential_source`, `credential_process`,
//      web identity;
//   3. web identity from AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN;
//   4. container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or
//      _FULL_URI);
//   5. EC2 instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED.
// The source is chosen here, without network calls (malformed files and
// broken profile chains fail here); its keys are fetched on the first
// `Retrieve`, through a CredentialsCache. Profiles whose credentials come
// from IAM Identity Center (SSO) are not supported: such a profile fails
// with "profile %q uses SSO credentials, which this plugin does not
// support" when it is chosen (explicitly, or as the source of a role); as
// the default profile of step 2 it is passed over, and the chain goes on
// (its fallback's error then says so). A source that is not chosen never
// fails the load.
// Endpoints: the `BaseEndpoint` option, else AWS_ENDPOINT_URL (or the
// profile's `endpoint_url`); per service the `ServiceEndpoints` option, else
// AWS_ENDPOINT_URL_<SERVICE>. Plain http is refused unless it goes to a
// loopback host (NormalizeEndpointURL); FIPS
// from the option, AWS_USE_FIPS_ENDPOINT or the profile's
// `use_fips_endpoint`. AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true turns the
// variables and profile keys off.
//
// Thread-safety: a pure function of its inputs.
#ifndef VT_AWS_DEFAULTS_LOAD_H_
#define VT_AWS_DEFAULTS_LOAD_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/credentials/environment.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::aws {

namespace sts {
class Client;
}

struct AssumeRoleOptions;

struct LoadOptions {
  std::string Region;
  std::shared_ptr<CredentialsProvider> Credentials;
  std::shared_ptr<httpclient::Client> HTTPClient;
  std::string BaseEndpoint;
  // Endpoints of single services, keyed like Config::ServiceEndpoints; they
  // win over AWS_ENDPOINT_URL_<SERVICE> and every base endpoint.
  std::map<std::string, std::string> ServiceEndpoints;
  std::optional<bool> UseFIPSEndpoint;
  // Profile of the shared files; empty: AWS_PROFILE, else "default".
  std::string SharedConfigProfile;
  // Replace the default file locations when non-empty.
  std::vector<std::string> SharedConfigFiles;
  std::vector<std::string> SharedCredentialsFiles;
  std::vector<UserAgentItem> UserAgentItems;
  std::optional<RetryOptions> Retry;
  // Where variables are read; defaults to the process environment.
  Environment Env = Environment::Process();
  // Endpoint of the instance metadata service; empty: the variable
  // AWS_EC2_METADATA_SERVICE_ENDPOINT, else http://169.254.169.254.
  std::string EC2MetadataEndpoint;
  std::function<SystemTime()> Now;
};

// Edits the load options; options run in order.
using LoadOption = std::function<Error(LoadOptions&)>;

Result<Config> LoadDefaultConfig(const Context& ctx, const std::vector<LoadOption>& options);

}  // namespace vt::aws

#endif  // VT_AWS_DEFAULTS_LOAD_H_
