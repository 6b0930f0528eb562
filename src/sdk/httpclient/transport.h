// The pooling transport at the bottom of every client chain, on libcurl.
//
// Each connection lives in a libcurl handle pair (easy + multi) that is
// checked out for one exchange at a time and returned to a per-origin idle
// pool when its response body has been read to the end. A connection left
// idle for `IdleConnTimeout` is closed by a reaper thread shared by all
// transports (with the secure SOCKS proxy this ends its tunnel and the
// tunnel's pump thread). An exchange is
// driven on the caller's own thread: `RoundTrip` runs it until the response
// headers are in, and reading the body runs it further, so a body is
// streamed with a bounded buffer and no transport thread exists. TLS
// sessions and DNS answers are shared by all handles of a transport.
//
// Cancelling the request's context (or its deadline passing) wakes the
// exchange wherever it is (name resolution, connect, TLS, waiting for the
// answer, reading the body) and ends it with the context's error.
//
// Thread-safety: RoundTrip may be called from any number of threads. A
// response body belongs to its caller.
#ifndef VT_SDK_HTTPCLIENT_TRANSPORT_H_
#define VT_SDK_HTTPCLIENT_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/redact.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/options.h"
#include "sdk/httpclient/proxy/dialer.h"

namespace vt::httpclient {

// Opens a connection to `host`:`port` by other means than a direct TCP
// connect (the secure SOCKS proxy): returns a socket the transport owns
// and connects to the given loopback address, or the dial's error. Called
// on the exchange's thread.
//
// libcurl 7.88 connects every socket it is given, even one reported as
// connected, so the dial is handed over as a socket still to be connected.
using DialFunc = std::function<Result<proxy::LoopbackTunnel>(const Context& ctx,
                                                             const std::string& host, int port)>;

struct TransportStats {
  int idle = 0;    // pooled connections waiting for reuse
  int active = 0;  // connections serving an exchange
};

class Transport final : public RoundTripper {
 public:
  // Validates the TLS material (unparsable PEM, a key that does not match
  // its certificate) and builds the transport.
  static Result<std::shared_ptr<Transport>> Make(TransportConfig cfg, DialFunc dial = nullptr);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Takes ownership of `req.body`. On success the response body must be
  // read to its end or closed; until then its connection is not reused.
  Result<Response> RoundTrip(const Context& ctx, Request& req) override;

  void CloseIdleConnections();
  TransportStats Stats() const;
  // Whether connections are opened by a dial function (the secure SOCKS
  // proxy) rather than directly.
  bool DialsThroughProxy() const;
  const TransportConfig& config() const;

  struct Impl;

 private:
  explicit Transport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// `ctx` with a deadline for the whole exchange (answer and body) that the
// transport enforces itself, without a timer: the client's overall time
// limit. It fails the exchange with a timeout that wraps
// kDeadlineExceeded.
Context WithExchangeDeadline(const Context& ctx, Clock::time_point deadline);

// Checks PEM material the way the transport does: a CA text must hold at
// least one certificate ("failed to parse TLS CA PEM certificate"), a
// certificate and key must parse and belong together.
Error CheckCAPem(const std::string& pem);
Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem);

// `url` as error texts, logs and spans show it (core/redact.h).
using vt::RedactURL;

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_TRANSPORT_H_
