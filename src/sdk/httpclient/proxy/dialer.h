// The secure SOCKS proxy dialer: TLS 1.3 (with a client certificate) to
// the proxy, then SOCKS5 with username/password authentication, ending in
// a stream socket connected to the target through the proxy.
//
// The TLS session to the proxy lives in this process, so the socket handed
// to the caller is one end of a local socket pair; a pump thread moves the
// bytes between it and the TLS session and ends when either side closes.
// Each dial is timed in "vantrel_secure_socks_requests_duration" with its
// outcome code, and a failed dial's error is marked downstream.
//
// Thread-safety: a dialer may dial from any number of threads.
#ifndef VT_SDK_HTTPCLIENT_PROXY_DIALER_H_
#define VT_SDK_HTTPCLIENT_PROXY_DIALER_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sdk/httpclient/proxy/options.h"

namespace vt::proxy {

class ContextDialer {
 public:
  virtual ~ContextDialer() = default;
  // Connects to `addr` ("host:port") through the proxy. Returns a connected
  // stream socket owned by the caller. Cancelling `ctx` ends the dial.
  virtual Result<int> DialContext(const Context& ctx, std::string_view network,
                                  const std::string& addr) = 0;
};

// Fails with "proxy not enabled" without enabled options and client
// settings; TLS material errors are returned as "instantiating tls dialer: %w".
Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer(const Options& opts);

// The dial outcome code of a dial error ("0" for success).
std::string DialOutcomeCode(const Error& err);

std::string JoinHostPort(std::string_view host, int port);

}  // namespace vt::proxy

#endif  // VT_SDK_HTTPCLIENT_PROXY_DIALER_H_
