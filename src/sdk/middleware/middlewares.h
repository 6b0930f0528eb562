// The default handler middlewares and the outermost MiddlewareHandler.
//
// Order (outermost first): tenant ID, contextual logger, tracing, metrics,
// request logger, header forwarding, alert forwarding, HAR capture, error
// source; then the middlewares given in the serving options, then the final
// handler (the instance manager).
//
// Thread-safety: the chain is built once and shared by all calls; the
// middlewares keep no per-call state outside the call's context.
#ifndef VT_SDK_MIDDLEWARE_MIDDLEWARES_H_
#define VT_SDK_MIDDLEWARE_MIDDLEWARES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"
#include "sdk/middleware/base_handler.h"
#include "sdk/tracing/tracer.h"

namespace vt::middleware {

using MiddlewareList = std::vector<std::shared_ptr<backend::HandlerMiddleware>>;

// The buffer that captures a query's outgoing HTTP traffic as an HTTP
// Archive. Provided by the HTTP client layer; without a factory the HAR
// capture middleware passes requests through.
class HarCaptureBuffer {
 public:
  virtual ~HarCaptureBuffer() = default;
  virtual size_t Len() const = 0;
  virtual Result<std::string> ToHARString() const = 0;
  // The per-call outgoing-HTTP middleware ("sdk-har-capture") that records.
  virtual std::shared_ptr<httpclient::Middleware> Recorder() = 0;
};
using HarBufferFactory = std::function<std::shared_ptr<HarCaptureBuffer>()>;
void SetHarBufferFactory(HarBufferFactory f);

std::shared_ptr<backend::HandlerMiddleware> NewTenantIDMiddleware();
std::shared_ptr<backend::HandlerMiddleware> NewContextualLoggerMiddleware();
// Spans from `tracer` (the default tracer when null).
std::shared_ptr<backend::HandlerMiddleware> NewTracingMiddleware(
    std::shared_ptr<tracing::Tracer> tracer = nullptr);
// "vantrel_plugin_request_total" in `registry`.
std::shared_ptr<backend::HandlerMiddleware> NewMetricsMiddleware(
    metrics::Registry& registry = metrics::Registry::Default());
std::shared_ptr<backend::HandlerMiddleware> NewLoggerMiddleware(
    log::Logger logger = log::Default());
std::shared_ptr<backend::HandlerMiddleware> NewHeaderForwardingMiddleware();
std::shared_ptr<backend::HandlerMiddleware> NewAlertForwardingMiddleware();
std::shared_ptr<backend::HandlerMiddleware> NewHarCaptureMiddleware();
std::shared_ptr<backend::HandlerMiddleware> NewErrorSourceMiddleware();

// The nine default middlewares in their order.
MiddlewareList DefaultHandlerMiddlewares();

// The outermost handler the serving layer calls: builds each call's context
// (error-source holder "plugin", endpoint, plugin context, host
// configuration, user, user agent) and runs the chain.
class MiddlewareHandler final : public BaseHandler {
 public:
  explicit MiddlewareHandler(std::shared_ptr<Handler> chain) : BaseHandler(std::move(chain)) {}

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                         backend::ChunkedDataWriter& w) override;
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override;
  Result<backend::CollectMetricsResult> CollectMetrics(
      const Context& ctx, const backend::CollectMetricsRequest& req) override;
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& s) override;
  Result<backend::SubscribeStreamResponse> SubscribeStream(
      const Context& ctx, const backend::SubscribeStreamRequest& req) override;
  Result<backend::PublishStreamResponse> PublishStream(
      const Context& ctx, const backend::PublishStreamRequest& req) override;
  Error RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                  backend::StreamSender& s) override;
  Result<backend::ValidationResponse> ValidateAdmission(
      const Context& ctx, const backend::AdmissionRequest& req) override;
  Result<backend::MutationResponse> MutateAdmission(const Context& ctx,
                                                    const backend::AdmissionRequest& req) override;
  Result<backend::ConversionResponse> ConvertObjects(
      const Context& ctx, const backend::ConversionRequest& req) override;
};

// The chain: `middlewares` wrapped around `final_handler` (the first
// outermost), under a MiddlewareHandler. Fails with "finalHandler cannot be
// nil" when `final_handler` is null.
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const MiddlewareList& middlewares);

// Attributes the host passed in the call metadata "loggerParamsCtxMetadata":
// each value split on ":::" that yields exactly two non-empty parts.
log::Args ContextualAttributesFromIncomingContext(const Context& ctx);
// The parsing step of the above, over the metadata values.
log::Args ParseContextualAttributes(const std::vector<std::string>& values);

}  // namespace vt::middleware

#endif  // VT_SDK_MIDDLEWARE_MIDDLEWARES_H_
