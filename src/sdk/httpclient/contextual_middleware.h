// Per-call outgoing-HTTP middlewares carried in a request's context.
//
// The request middleware chain adds them (header forwarding, alert
// forwarding, HAR capture); the client's "contextual-middleware" step
// chains them, in the order they were added, in front of the rest of its
// chain for that request only.
//
// Thread-safety: values are immutable once stored in a context; the
// middlewares themselves must be safe for concurrent use.
#ifndef VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_
#define VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_

#include <memory>

#include "core/context.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/options.h"

namespace vt::httpclient {

inline constexpr std::string_view kContextualMiddlewareName = "contextual-middleware";

// `ctx` with `mws` appended to the middlewares already present.
Context WithContextualMiddleware(const Context& ctx, MiddlewareList mws);
MiddlewareList ContextualMiddlewareFromContext(const Context& ctx);

// `ctx` (cancellation, deadline and other values kept) without any
// per-call middleware. Calls made on behalf of more than the current
// request, or that carry secrets in their answers (credential and secret
// fetches), use it so that a request's HAR recorder or forwarded headers
// never see them.
Context WithoutContextualMiddleware(const Context& ctx);

// The client middleware that applies the context's middlewares.
std::shared_ptr<Middleware> ContextualMiddleware();

// Sends `req` through the context's middlewares, built with `opts`, to
// `next` (to a terminal that answers 200 with an empty body when null);
// `req` then holds the request as it reached the end of the chain.
Result<Response> ApplyContextualMiddlewares(const Context& ctx, const Options& opts, Request& req,
                                            std::shared_ptr<RoundTripper> next = nullptr);

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_
