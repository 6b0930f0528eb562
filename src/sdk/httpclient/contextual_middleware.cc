/*
 * Per-call middlewares travel as a list stored under one context key, and each derived context
 * carries its own copy of that list. The step made by ContextualMiddleware reads the list when a
 * request is sent, not when the client is built, and wraps the step's fixed next round tripper for
 * that request. ApplyContextualMiddlewares runs the same step once, outside a client, over a
 * terminal of its own.
 */
#include "sdk/httpclient/contextual_middleware.h"

namespace vt::httpclient {
namespace {

const ContextKey<MiddlewareList> kKey{"httpclient.contextual-middleware"};

class FuncMiddleware final : public Middleware {
 public:
  using Fn =
      std::function<std::shared_ptr<RoundTripper>(const Options&, std::shared_ptr<RoundTripper>)>;
  FuncMiddleware(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}
  std::shared_ptr<RoundTripper> CreateMiddleware(const Options& opts,
                                                 std::shared_ptr<RoundTripper> next) override {
    return fn_(opts, std::move(next));
  }
  std::string MiddlewareName() const override { return name_; }

 private:
  std::string name_;
  Fn fn_;
};

// Wraps from the last entry to the first, so the first one added ends up outermost: for [A, B] the
// request passes A, then B, then `next`. Null entries are skipped, and an empty list gives back
// `next` itself.
std::shared_ptr<RoundTripper> Chain(const MiddlewareList& mws, const Options& opts,
                                    std::shared_ptr<RoundTripper> next) {
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) {
    if (*it) next = (*it)->CreateMiddleware(opts, std::move(next));
  }
  return next;
}

}  // namespace

std::shared_ptr<Middleware> NamedMiddlewareFunc(
    std::string name,
    std::function<std::shared_ptr<RoundTripper>(const Options&, std::shared_ptr<RoundTripper>)>
        fn) {
  return std::make_shared<FuncMiddleware>(std::move(name), std::move(fn));
}

Context WithContextualMiddleware(const Context& ctx, MiddlewareList mws) {
  auto all = ContextualMiddlewareFromContext(ctx);
  for (auto& m : mws) all.push_back(std::move(m));
  return ctx.WithValue(kKey, std::move(all));
}

Context WithoutContextualMiddleware(const Context& ctx) {
  const auto* v = ctx.Value(kKey);
  // A stored list cannot be removed from a parent context, so an empty one is put in front of it.
  // With nothing to hide, the context is returned as it is.
  if (!v || v->empty()) return ctx;
  return ctx.WithValue(kKey, MiddlewareList{});
}

MiddlewareList ContextualMiddlewareFromContext(const Context& ctx) {
  const auto* v = ctx.Value(kKey);
  return v ? *v : MiddlewareList{};
}

std::shared_ptr<Middleware> ContextualMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kContextualMiddlewareName),
      [](const Options& opts, std::shared_ptr<RoundTripper> next) -> std::shared_ptr<RoundTripper> {
        // The per-call middlewares are built for each request: they hold
        // that call's state (a capture buffer, forwarded headers).
        return std::make_shared<RoundTripperFunc>(
            [opts, next](const Context& ctx, Request& req) -> Result<Response> {
              const auto* mws = ctx.Value(kKey);
              if (!mws || mws->empty()) return next->RoundTrip(ctx, req);
              return Chain(*mws, opts, next)->RoundTrip(ctx, req);
            });
      });
}

Result<Response> ApplyContextualMiddlewares(const Context& ctx, const Options& opts, Request& req,
                                            std::shared_ptr<RoundTripper> next) {
  Request* out = &req;
  auto end = std::make_shared<RoundTripperFunc>(
      [out, next](const Context& c, Request& r) -> Result<Response> {
        if (next) return next->RoundTrip(c, r);
        Response resp;
        resp.status_code = 200;
        resp.status = "200 OK";
        resp.body = StringBody("");
        resp.content_length = 0;
        // A middleware may pass on a Request object of its own; the terminal then copies these
        // fields back, so that the caller sees its changes.
        if (&r != out) {
          out->method = r.method;
          out->url = r.url;
          out->header = r.header;
          out->host = r.host;
        }
        return resp;
      });
  return ContextualMiddleware()->CreateMiddleware(opts, end)->RoundTrip(ctx, req);
}

}  // namespace vt::httpclient
