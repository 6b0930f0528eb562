// Per-call outgoing-HTTP middlewares carried in a request's context.
//
// The request middleware chain adds them (header forwarding, alert
// forwarding, HAR capture); the HTTP client applies them, in order, in front
// of its own middlewares for that request only.
//
// Thread-safety: values are immutable once stored in a context.
#ifndef VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_
#define VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"

namespace vt::httpclient {

// What a per-call middleware may see and change of an outgoing request.
struct OutgoingRequest {
  std::string method;
  std::string url;
  std::map<std::string, std::vector<std::string>> header;  // canonical names
};

// The options of the client the request goes through that matter here.
struct ClientTraits {
  bool forward_http_headers = false;
};

struct ContextualMiddleware {
  std::string name;
  std::function<void(const ClientTraits&, OutgoingRequest&)> apply;
};

// `ctx` with `mws` appended to the middlewares already present.
Context WithContextualMiddleware(const Context& ctx, std::vector<ContextualMiddleware> mws);
std::vector<ContextualMiddleware> ContextualMiddlewareFromContext(const Context& ctx);

// Applies the context's middlewares to `req` in order.
void ApplyContextualMiddlewares(const Context& ctx, const ClientTraits& client, OutgoingRequest& req);

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_CONTEXTUAL_MIDDLEWARE_H_
