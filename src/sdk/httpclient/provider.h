// Building HTTP clients: the provider, option merging and the default
// middleware chain.
//
// A client is built once per data source instance and shared by all its
// requests. Its chain runs the middlewares outermost first, the transport
// innermost; the whole exchange (body included) is bounded by
// `TimeoutOptions::Timeout`.
//
// Thread-safety: a Provider may build clients from several threads; a
// client is safe for concurrent use.
#ifndef VT_SDK_HTTPCLIENT_PROVIDER_H_
#define VT_SDK_HTTPCLIENT_PROVIDER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/options.h"
#include "sdk/httpclient/transport.h"

namespace vt::httpclient {

// Names of the default middlewares, outermost first.
inline constexpr std::string_view kTracingMiddlewareName = "Tracing";
inline constexpr std::string_view kDataSourceMetricsMiddlewareName = "datasource_metrics";
inline constexpr std::string_view kBasicAuthenticationMiddlewareName = "BasicAuth";
inline constexpr std::string_view kCustomHeadersMiddlewareName = "CustomHeaders";
inline constexpr std::string_view kUserAgentMiddlewareName = "UserAgent";
inline constexpr std::string_view kErrorSourceMiddlewareName = "ErrorSource";
inline constexpr std::string_view kResponseLimitMiddlewareName = "response-limit";

// The client built by a Provider: the chain plus the overall time limit.
class ChainClient final : public Client {
 public:
  ChainClient(std::shared_ptr<RoundTripper> chain, std::shared_ptr<Transport> transport,
              Duration timeout)
      : chain_(std::move(chain)), transport_(std::move(transport)), timeout_(timeout) {}
  Result<Response> Do(const Context& ctx, Request req) override;

  // The bottom of the chain (for connection statistics and idle clean-up).
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  Duration timeout() const { return timeout_; }
  void set_timeout(Duration d) { timeout_ = d; }

 private:
  std::shared_ptr<RoundTripper> chain_;
  std::shared_ptr<Transport> transport_;
  Duration timeout_;
};

class Provider {
 public:
  explicit Provider(ProviderOptions opts) : opts_(std::move(opts)) {}

  // Builds a client from `opts` (zero or one; more is a programming error
  // "only an empty or one Options is valid as argument"). Errors of TLS
  // set-up, proxy set-up and the middleware list are returned.
  Result<std::shared_ptr<Client>> New(std::vector<Options> opts = {}) const;
  Result<std::shared_ptr<Client>> New(Options opts) const {
    std::vector<Options> v;
    v.push_back(std::move(opts));
    return New(std::move(v));
  }
  // The transport alone, with the same option merging.
  Result<std::shared_ptr<RoundTripper>> GetTransport(std::vector<Options> opts = {}) const;
  // The TLS settings the transport would use; nullopt for library defaults.
  Result<std::optional<TLSConfig>> GetTLSConfig(std::vector<Options> opts = {}) const;

  const ProviderOptions& options() const { return opts_; }

 private:
  Options Merge(std::vector<Options> opts) const;
  ProviderOptions opts_;
};

// Zero or one ProviderOptions; more is a programming error "only an empty
// or one ProviderOptions is valid as argument".
std::shared_ptr<Provider> NewProvider(std::vector<ProviderOptions> opts = {});
inline std::shared_ptr<Provider> NewProvider(ProviderOptions opts) {
  std::vector<ProviderOptions> v;
  v.push_back(std::move(opts));
  return NewProvider(std::move(v));
}

// The eight default middlewares in their order.
MiddlewareList DefaultMiddlewares();

// The individual middlewares (for custom lists).
std::shared_ptr<Middleware> TracingMiddleware();
std::shared_ptr<Middleware> DataSourceMetricsMiddleware();
std::shared_ptr<Middleware> BasicAuthenticationMiddleware();
std::shared_ptr<Middleware> CustomHeadersMiddleware();
std::shared_ptr<Middleware> UserAgentMiddleware();
std::shared_ptr<Middleware> ErrorSourceMiddleware();
// `limit` applies when neither the request context, the host configuration
// nor VT_DATAPROXY_RESPONSE_LIMIT gives a positive limit; below 1: none.
std::shared_ptr<Middleware> ResponseLimitMiddleware(int64_t limit);

// A per-request response limit that wins over every other when positive.
Context WithResponseLimit(const Context& ctx, int64_t limit);

// "http: response body too large", wrapped by the limit error.
extern const Error kErrResponseTooLarge;

// Metric label text for a data source type: letters and "_" kept, digits
// kept except first, spaces become "_", the rest dropped.
Result<std::string> SanitizeLabelName(std::string_view name);

// The chain of `mws` around `final` (first element outermost). Two
// middlewares of the same name fail with "middleware with name %s already
// exists".
Result<std::shared_ptr<RoundTripper>> ChainMiddlewares(const Options& opts,
                                                       const MiddlewareList& mws,
                                                       std::shared_ptr<RoundTripper> final);

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_PROVIDER_H_
