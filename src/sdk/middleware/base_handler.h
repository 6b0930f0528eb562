// BaseHandler: a handler that forwards every operation to `next` unchanged.
// Every middleware builds on it and replaces only what it instruments.
//
// Thread-safety: immutable after construction; safe for concurrent calls
// when `next` is.
#ifndef VT_SDK_MIDDLEWARE_BASE_HANDLER_H_
#define VT_SDK_MIDDLEWARE_BASE_HANDLER_H_

#include <functional>
#include <memory>

#include "sdk/backend/handler.h"

namespace vt::middleware {

using backend::Handler;

// Overrides every operation, so a subclass can replace some and inherit plain forwarding for the
// others. An operation added to Handler needs a forwarder here too, and one in MiddlewareHandler
// if its context is to be prepared.
class BaseHandler : public Handler {
 public:
  // `next` must not be null: it is stored unchecked and dereferenced by the first operation that
  // is forwarded.
  explicit BaseHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override {
    return next_->QueryData(ctx, req);
  }
  // AroundHandler does not override this one, so its subclasses use this forwarder and chunked
  // queries pass them without being traced, counted or logged.
  Error QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                         backend::ChunkedDataWriter& w) override {
    return next_->QueryChunkedData(ctx, req, w);
  }
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override {
    return next_->CheckHealth(ctx, req);
  }
  Result<backend::CollectMetricsResult> CollectMetrics(
      const Context& ctx, const backend::CollectMetricsRequest& req) override {
    return next_->CollectMetrics(ctx, req);
  }
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& s) override {
    return next_->CallResource(ctx, req, s);
  }
  Result<backend::SubscribeStreamResponse> SubscribeStream(
      const Context& ctx, const backend::SubscribeStreamRequest& req) override {
    return next_->SubscribeStream(ctx, req);
  }
  Result<backend::PublishStreamResponse> PublishStream(
      const Context& ctx, const backend::PublishStreamRequest& req) override {
    return next_->PublishStream(ctx, req);
  }
  Error RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                  backend::StreamSender& s) override {
    return next_->RunStream(ctx, req, s);
  }
  Result<backend::ValidationResponse> ValidateAdmission(
      const Context& ctx, const backend::AdmissionRequest& req) override {
    return next_->ValidateAdmission(ctx, req);
  }
  Result<backend::MutationResponse> MutateAdmission(const Context& ctx,
                                                    const backend::AdmissionRequest& req) override {
    return next_->MutateAdmission(ctx, req);
  }
  Result<backend::ConversionResponse> ConvertObjects(
      const Context& ctx, const backend::ConversionRequest& req) override {
    return next_->ConvertObjects(ctx, req);
  }

 protected:
  // For subclasses that call the next handler with a context of their own. The method is const but
  // returns a mutable Handler, since the operations are not const.
  Handler& next() const { return *next_; }

 private:
  // Shared ownership makes each handler keep the rest of the chain behind it alive, so holding the
  // outermost handler is enough.
  std::shared_ptr<Handler> next_;
};

// A middleware made from a plain function of the shape next -> handler.
class HandlerMiddlewareFunc final : public backend::HandlerMiddleware {
 public:
  using Fn = std::function<std::shared_ptr<Handler>(std::shared_ptr<Handler>)>;
  // `fn` must hold a callable. An empty std::function is accepted here and throws
  // std::bad_function_call only when the chain is built.
  explicit HandlerMiddlewareFunc(Fn fn) : fn_(std::move(fn)) {}
  // Runs while a chain is being built, not per request. The same middleware object can serve
  // several chains, as `fn_` is kept and called anew for each.
  std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) override {
    return fn_(std::move(next));
  }

 private:
  Fn fn_;
};

}  // namespace vt::middleware

#endif  // VT_SDK_MIDDLEWARE_BASE_HANDLER_H_
