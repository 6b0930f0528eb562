#include "sdk/httpclient/contextual_middleware.h"

namespace vt::httpclient {
namespace {
const ContextKey<std::vector<ContextualMiddleware>> kKey{"httpclient.contextual-middleware"};
}  // namespace

Context WithContextualMiddleware(const Context& ctx, std::vector<ContextualMiddleware> mws) {
  auto all = ContextualMiddlewareFromContext(ctx);
  for (auto& m : mws) all.push_back(std::move(m));
  return ctx.WithValue(kKey, std::move(all));
}

std::vector<ContextualMiddleware> ContextualMiddlewareFromContext(const Context& ctx) {
  const auto* v = ctx.Value(kKey);
  return v ? *v : std::vector<ContextualMiddleware>{};
}

void ApplyContextualMiddlewares(const Context& ctx, const ClientTraits& client,
                                OutgoingRequest& req) {
  if (const auto* v = ctx.Value(kKey)) {
    for (const auto& m : *v) m.apply(client, req);
  }
}

}  // namespace vt::httpclient
