// Host-wide AWS auth settings, read afresh from the host configuration of
// every request.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_AWSSUPPORT_AWSAUTH_AUTH_SETTINGS_H_
#define VT_AWSSUPPORT_AWSAUTH_AUTH_SETTINGS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/config/config.h"

namespace vt::awsauth {

inline constexpr std::string_view kAllowedAuthProvidersKey = "AWS_AUTH_AllowedAuthProviders";
inline constexpr std::string_view kAssumeRoleEnabledKey = "AWS_AUTH_AssumeRoleEnabled";
inline constexpr std::string_view kExternalIDKey = "AWS_AUTH_EXTERNAL_ID";
inline constexpr std::string_view kSessionDurationKey = "AWS_AUTH_SESSION_DURATION";
inline constexpr std::string_view kListMetricsPageLimitKey = "AWS_CW_LIST_METRICS_PAGE_LIMIT";
inline constexpr std::string_view kPerDatasourceHTTPProxyEnabledKey =
    "AWS_AUTH_PerDatasourceHTTPProxyEnabled";
inline constexpr std::string_view kSecureSocksDSProxyEnabledKey =
    "VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED";

// The role session lengths STS accepts: AWS_AUTH_SESSION_DURATION is
// clamped into them (with a warning), so that neither a far duration such
// as "100y" nor a negative one reaches the AssumeRole call.
inline constexpr std::chrono::nanoseconds kMinSessionDuration = std::chrono::minutes(15);
inline constexpr std::chrono::nanoseconds kMaxSessionDuration = std::chrono::hours(12);

struct AuthSettings {
  std::vector<std::string> AllowedAuthProviders{"default", "keys", "credentials"};
  bool AssumeRoleEnabled = true;
  std::optional<std::chrono::nanoseconds> SessionDuration{std::chrono::minutes(15)};
  std::string ExternalID;
  int64_t ListMetricsPageLimit = 500;
  bool MultiTenantTempCredentials = false;
  bool PerDatasourceHTTPProxyEnabled = false;
  bool SecureSocksDSProxyEnabled = false;
};

// The settings of the host configuration carried by `ctx` (defaults when it
// carries none); unparsable values are logged and leave the default. The
// flag tells whether any key was present.
std::pair<AuthSettings, bool> ReadAuthSettingsFromContext(const Context& ctx);
// The same over a given configuration.
std::pair<AuthSettings, bool> ReadAuthSettings(const Context& ctx, const backend::VantrelCfg& cfg);

// Durations: digits followed by d (24 h), w (7 d), M (30.4375 d) or
// y (365.25 d); else a standard duration text such as "1h30m" or "-1.5s".
// Empty input is "empty input".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// Boolean texts: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

}  // namespace vt::awsauth

#endif  // VT_AWSSUPPORT_AWSAUTH_AUTH_SETTINGS_H_
