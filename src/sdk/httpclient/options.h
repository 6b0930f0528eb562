// Construction options of an HTTP client and the middleware interface.
//
// Options are plain values, copied into the client when it is built. The
// hooks run once, while the client is built, on the building thread.
#ifndef VT_SDK_HTTPCLIENT_OPTIONS_H_
#define VT_SDK_HTTPCLIENT_OPTIONS_H_

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/httpclient/http.h"
#include "sdk/httpclient/proxy/options.h"

namespace vt::httpclient {

using Duration = std::chrono::nanoseconds;

struct TimeoutOptions {
  Duration Timeout = std::chrono::seconds(30);  // whole request, body included
  Duration DialTimeout = std::chrono::seconds(10);
  Duration KeepAlive = std::chrono::seconds(30);
  Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  Duration ExpectContinueTimeout = std::chrono::seconds(1);
  int MaxConnsPerHost = 0;  // 0: unlimited
  int MaxIdleConns = 100;
  int MaxIdleConnsPerHost = 100;
  Duration IdleConnTimeout = std::chrono::seconds(90);
};
inline const TimeoutOptions kDefaultTimeoutOptions{};

// TLS versions as their 16-bit protocol codes.
inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

struct TLSOptions {
  std::string CACertificate;      // PEM; replaces the system roots when set
  std::string ClientCertificate;  // PEM
  std::string ClientKey;          // PEM; secret
  bool InsecureSkipVerify = false;
  std::string ServerName;
  uint16_t MinVersion = 0;  // 0: library default
  uint16_t MaxVersion = 0;
};

struct BasicAuthOptions {
  std::string User;
  std::string Password;  // secret
};

// Carried for the AWS layer; the middlewares here do not act on it.
struct SigV4Config {
  std::string AuthType, Profile, Service, AccessKey, SecretKey, SessionToken, AssumeRoleARN,
      ExternalID, Region;
};

// The TLS settings the transport applies, after validation. The PEM texts
// are kept in memory and handed to the TLS library per connection.
struct TLSConfig {
  bool InsecureSkipVerify = false;
  std::string ServerName;
  std::string RootCAs;      // PEM bundle; empty: system roots
  std::string Certificate;  // PEM
  std::string PrivateKey;   // PEM; secret
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

// What the transport is built from; the ConfigureTransport hook may change
// it before the transport exists.
struct TransportConfig {
  TimeoutOptions Timeouts;
  std::optional<TLSConfig> TLS;
  // Proxy from HTTP_PROXY / HTTPS_PROXY / NO_PROXY (any case) of the process.
  bool ProxyFromEnvironment = true;
  // Offer HTTP/2 over TLS (ALPN); HTTP/1.1 otherwise.
  bool EnableHTTP2 = true;
};

struct Options;
class Middleware;
using MiddlewareList = std::vector<std::shared_ptr<Middleware>>;

// A step of the client chain. `CreateMiddleware` wraps `next`; the result
// must be safe for concurrent use.
class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual std::shared_ptr<RoundTripper> CreateMiddleware(const Options& opts,
                                                         std::shared_ptr<RoundTripper> next) = 0;
  // Empty for an unnamed middleware. Names are unique in a chain.
  virtual std::string MiddlewareName() const { return {}; }
};

// A named middleware over a function.
std::shared_ptr<Middleware> NamedMiddlewareFunc(
    std::string name,
    std::function<std::shared_ptr<RoundTripper>(const Options&, std::shared_ptr<RoundTripper>)> fn);

class Client;
using ConfigureMiddlewareFunc = std::function<MiddlewareList(const Options&, MiddlewareList)>;
using ConfigureClientFunc = std::function<void(const Options&, Client&)>;
using ConfigureTransportFunc = std::function<void(const Options&, TransportConfig&)>;
using ConfigureTLSConfigFunc = std::function<void(const Options&, TLSConfig&)>;

struct Options {
  std::optional<TimeoutOptions> Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;
  std::optional<proxy::Options> ProxyOptions;
  httpclient::Header Header;  // extra request headers; values may be secret
  std::map<std::string, std::any> CustomOptions;
  std::map<std::string, std::string> Labels;
  MiddlewareList Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
  bool ForwardHTTPHeaders = false;
};

struct ProviderOptions {
  std::optional<TimeoutOptions> Timeout;
  std::optional<TLSOptions> TLS;
  MiddlewareList Middlewares;
  ConfigureMiddlewareFunc ConfigureMiddleware;
  ConfigureClientFunc ConfigureClient;
  ConfigureTransportFunc ConfigureTransport;
  ConfigureTLSConfigFunc ConfigureTLSConfig;
};

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_OPTIONS_H_
