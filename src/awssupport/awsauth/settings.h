// The input of the AWS configuration builder and its 64-bit hash.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_AWSSUPPORT_AWSAUTH_SETTINGS_H_
#define VT_AWSSUPPORT_AWSAUTH_SETTINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "awssupport/awsds/settings.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/proxy/options.h"

namespace vt::awsauth {

// The auth type as text: the names of the awsds table, or "unknown".
using AuthType = std::string;
inline constexpr std::string_view kAuthTypeDefault = "default";
inline constexpr std::string_view kAuthTypeSharedCreds = "credentials";
inline constexpr std::string_view kAuthTypeKeys = "keys";
inline constexpr std::string_view kAuthTypeEC2IAMRole = "ec2_iam_role";
inline constexpr std::string_view kAuthTypeVantrelAssumeRole = "vantrel_assume_role";
inline constexpr std::string_view kAuthTypeUnknown = "unknown";

// A per data source HTTP proxy.
struct PerDatasourceProxySettings {
  std::string ProxyType;  // "env", "url" or "none"
  std::string ProxyUrl;
  std::string ProxyUsername;
  std::string ProxyPassword;
};

// Options of the host's secure SOCKS proxy, carried to the transport. An
// absent ClientCfg is read from the host configuration of the request.
using SecureSocksProxyOptions = proxy::Options;

struct Settings {
  awsauth::AuthType AuthType;  // empty: derived from LegacyAuthType
  awsds::AuthType LegacyAuthType = awsds::AuthType::kDefault;
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;  // empty or "default": left to the AWS client
  std::string CredentialsPath;
  std::string CredentialsProfile;
  std::string AssumeRoleARN;
  std::string Endpoint;
  std::string ExternalID;
  std::string VantrelExternalID;
  std::optional<bool> UsePerDatasourceExternalID;
  std::string UserAgent;  // product name added to the user agent
  std::string SessionToken;
  std::shared_ptr<httpclient::Client> HTTPClient;
  std::optional<SecureSocksProxyOptions> ProxyOptions;
  std::optional<awsauth::PerDatasourceProxySettings> PerDatasourceProxySettings;

  // The explicit AuthType, else the name of LegacyAuthType.
  awsauth::AuthType GetAuthType() const;
  // 64-bit FNV-1 over the fields that select a configuration (not the
  // session token, user agent, HTTP client or SOCKS options).
  uint64_t Hash() const;
};

// FNV-1 (multiply, then XOR) of `data` continuing from `h`.
inline constexpr uint64_t kFnvOffset64 = 14695981039346656037ULL;
inline constexpr uint64_t kFnvPrime64 = 1099511628211ULL;
uint64_t Fnv1(uint64_t h, std::string_view data);

}  // namespace vt::awsauth

#endif  // VT_AWSSUPPORT_AWSAUTH_SETTINGS_H_
