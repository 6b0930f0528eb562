// VantrelCfg: the read-only map of host configuration keys that the host
// sends with every request, with typed getters for the keys the plugin
// reads.
//
// A VantrelCfg is either absent (default-constructed) or wraps one map. It
// is immutable after construction; copies share the map, and any number of
// threads may use it without synchronization.
#ifndef VT_SDK_BACKEND_CONFIG_CONFIG_H_
#define VT_SDK_BACKEND_CONFIG_CONFIG_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vt::backend {

// Host configuration keys read by the plugin.
inline constexpr std::string_view kFeatureTogglesEnableKey = "VT_INSTANCE_FEATURE_TOGGLES_ENABLE";
inline constexpr std::string_view kAppURLKey = "VT_APP_URL";
inline constexpr std::string_view kSQLMaxOpenConnsDefaultKey = "VT_SQL_MAX_OPEN_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxIdleConnsDefaultKey = "VT_SQL_MAX_IDLE_CONNS_DEFAULT";
inline constexpr std::string_view kSQLMaxConnLifetimeSecondsDefaultKey =
    "VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT";
inline constexpr std::string_view kSQLRowLimitKey = "VT_SQL_ROW_LIMIT";
inline constexpr std::string_view kResponseLimitKey = "VT_RESPONSE_LIMIT";
inline constexpr std::string_view kProxyKeyPrefix = "VT_SECURE_SOCKS_DATASOURCE_PROXY_";
inline constexpr std::string_view kProxyClientKeyValKey =
    "VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL";

// The set of feature toggles enabled for plugins.
class FeatureToggles {
 public:
  FeatureToggles() = default;
  explicit FeatureToggles(std::set<std::string> enabled) : enabled_(std::move(enabled)) {}
  bool IsEnabled(std::string_view name) const { return enabled_.count(std::string(name)) > 0; }
  const std::set<std::string>& enabled() const { return enabled_; }

 private:
  std::set<std::string> enabled_;
};

// Default SQL connection settings and the row limit.
struct SQLConfig {
  int64_t RowLimit = 0;
  int64_t DefaultMaxOpenConns = 0;
  int64_t DefaultMaxIdleConns = 0;
  int64_t DefaultMaxConnLifetimeSeconds = 0;
};

// Client settings of the secure SOCKS proxy, present only when the host
// enabled the proxy.
struct ProxyClientConfig {
  std::string ClientCert;               // file path
  std::string ClientCertVal;            // PEM text
  std::string ClientKey;                // file path
  std::string ClientKeyVal;             // PEM text
  std::vector<std::string> RootCAs;     // file paths
  std::vector<std::string> RootCAVals;  // PEM texts
  std::string ProxyAddress;
  std::string ServerName;
  bool AllowInsecure = false;
};

class VantrelCfg {
 public:
  // An absent configuration.
  VantrelCfg() = default;
  // A configuration holding `values`.
  explicit VantrelCfg(std::map<std::string, std::string> values)
      : values_(std::make_shared<const std::map<std::string, std::string>>(std::move(values))) {}

  bool present() const { return values_ != nullptr; }
  // The map; empty for an absent configuration.
  const std::map<std::string, std::string>& values() const;

  // The value of `key`, or empty.
  std::string Get(std::string_view key) const;
  // The comma-separated toggle list of VT_INSTANCE_FEATURE_TOGGLES_ENABLE
  // (split on "," only, no trimming).
  backend::FeatureToggles FeatureToggles() const;
  // VT_APP_URL, else the environment variable of the same name, else an
  // error.
  Result<std::string> AppURL() const;
  // The four SQL keys, checked in order; the first missing or malformed one
  // fails with its own message.
  Result<SQLConfig> SQL() const;
  // VT_RESPONSE_LIMIT as a decimal integer; 0 when absent or malformed.
  int64_t ResponseLimit() const;
  // The proxy client settings, nullopt when the proxy is not enabled.
  Result<std::optional<ProxyClientConfig>> Proxy() const;
  // A 4-character fingerprint of the proxy client key (Base64 of its last 3
  // bytes), or empty when there is no usable PEM private key. Changes of the
  // fingerprint give data source instances a new key.
  std::string ProxyHash() const;

 private:
  std::shared_ptr<const std::map<std::string, std::string>> values_;
};

// Two absent configurations are equal; one absent is unequal; else the two
// maps hold the same keys with the same values.
bool Equal(const VantrelCfg& a, const VantrelCfg& b);
// The keys (sorted) whose presence or value differs; all keys of the other
// side when one side is absent.
std::vector<std::string> Diff(const VantrelCfg& a, const VantrelCfg& b);

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_CONFIG_CONFIG_H_
