// Client options from a data source's settings: the HTTP settings parsed
// from its JSON and secrets, and the secure SOCKS proxy options.
//
// Thread-safety: pure functions over their arguments.
#ifndef VT_SDK_HTTPCLIENT_SETTINGS_H_
#define VT_SDK_HTTPCLIENT_SETTINGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/httpclient/options.h"
#include "sdk/httpclient/proxy/options.h"

namespace vt::httpclient {

struct HTTPSettings {
  std::string Access = "proxy";
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;  // secret
  httpclient::Header Header;      // values are secret
  Duration Timeout = std::chrono::seconds(30);
  Duration DialTimeout = std::chrono::seconds(10);
  Duration KeepAlive = std::chrono::seconds(30);
  Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  Duration ExpectContinueTimeout = std::chrono::seconds(1);
  int MaxConnsPerHost = 0;
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
  Duration IdleConnTimeout = std::chrono::seconds(90);
  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;  // secret
  bool SigV4Auth = false;
  std::string SigV4Region, SigV4AssumeRoleARN, SigV4AuthType, SigV4ExternalID, SigV4Profile;
  std::string SigV4AccessKey, SigV4SecretKey, SigV4SessionToken;  // secrets
  std::string JSONData;  // the non-secret object as compact JSON
  std::map<std::string, std::string> SecureJSONData;

  TimeoutOptions Timeouts() const;
};

// Bounds of the numeric settings (timeouts in whole seconds, connection
// counts): a larger number is taken as the bound; a negative one is
// ignored like a value of the wrong kind, so the default stays (0 lifts a
// limit only when written as 0).
inline constexpr int64_t kMaxSettingSeconds = int64_t{10} * 366 * 24 * 3600;  // ~10 years
inline constexpr int kMaxSettingCount = 1000000;

// Parses the settings; an empty `json` counts as an empty object, an
// invalid one is returned as the error.
Result<HTTPSettings> ParseHTTPSettings(std::string_view json,
                                       const std::map<std::string, std::string>& secure);

// The client options of a data source (basic-auth override, labels,
// custom options, forced TLS 1.3, secure SOCKS proxy). `ctx` supplies the
// host configuration.
Result<Options> HTTPClientOptions(const backend::DataSourceInstanceSettings& s, const Context& ctx);

// The proxy client settings of the host configuration, converted.
Result<std::optional<proxy::ClientCfg>> ProxyClientConfig(const backend::VantrelCfg& cfg);

// The secure SOCKS proxy options of a data source; nullopt when its JSON
// does not say "enableSecureSocksProxy": true.
Result<std::optional<proxy::Options>> ProxyOptions(const backend::DataSourceInstanceSettings& s,
                                                   std::optional<proxy::ClientCfg> client_cfg);
// The same for the data source and host configuration of `ctx`.
Result<std::optional<proxy::Options>> ProxyOptionsFromContext(const Context& ctx);

// "pluginsForceTls13".
inline constexpr std::string_view kForceTLS13Toggle = "pluginsForceTls13";

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_SETTINGS_H_
