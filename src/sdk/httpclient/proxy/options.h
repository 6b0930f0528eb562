// Options of the secure SOCKS proxy dialer: plain values, built per data
// source from its settings and the host configuration.
#ifndef VT_SDK_HTTPCLIENT_PROXY_OPTIONS_H_
#define VT_SDK_HTTPCLIENT_PROXY_OPTIONS_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vt::proxy {

// Client side of the proxy connection, from the host configuration.
struct ClientCfg {
  std::string ClientCert;                // file path
  std::string ClientKey;                 // file path
  std::vector<std::string> RootCAs;      // file paths
  std::string ClientCertVal;             // PEM text
  std::string ClientKeyVal;              // PEM text; secret
  std::vector<std::string> RootCAsVals;  // PEM texts
  std::string ProxyAddress;              // host:port of the proxy
  std::string ServerName;
  bool AllowInsecure = false;  // plain TCP to the proxy
};

struct AuthOptions {
  std::string Username;
  std::string Password;  // secret
};

struct TimeoutOptions {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds KeepAlive = std::chrono::seconds(30);
};

struct Options {
  bool Enabled = false;
  std::string DatasourceName;
  std::string DatasourceType;
  std::optional<AuthOptions> Auth;
  std::optional<TimeoutOptions> Timeouts;
  std::optional<proxy::ClientCfg> ClientCfg;
};

}  // namespace vt::proxy

#endif  // VT_SDK_HTTPCLIENT_PROXY_OPTIONS_H_
