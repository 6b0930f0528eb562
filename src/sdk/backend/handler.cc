/*
 * Dispatches each plugin operation to the object held for its interface and composes middlewares
 * around a handler. Every method of Handlers follows one path: test the matching pointer, return
 * the shared "not implemented" error if it is null, otherwise pass the arguments through and
 * return the result as it comes. The pointers are read without a lock, so they must be set before
 * calls begin. ChainHandlerMiddlewares works on any Handler, and a filled Handlers record can
 * serve as its innermost element.
 */
#include "sdk/backend/handler.h"

#include "core/error_source.h"
#include "core/panic.h"

namespace vt::backend {
namespace {

constexpr int kGrpcUnimplemented = 12;

// The code 12 travels in the StatusCodeError, apart from the message text.
Error NotImplemented() {
  return Error(std::make_shared<StatusCodeError>(kGrpcUnimplemented, "not implemented"));
}

}  // namespace

Result<std::shared_ptr<QueryDataResponse>> Handlers::QueryData(const Context& ctx,
                                                               const QueryDataRequest& req) {
  // Inside this struct the plain name QueryDataHandler means the field, which hides the inherited
  // interface of the same name; the interface itself needs the backend:: qualifier. The same holds
  // for the other fields.
  if (!QueryDataHandler) return NotImplemented();
  return QueryDataHandler->QueryData(ctx, req);
}
Error Handlers::QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                 ChunkedDataWriter& writer) {
  // On this early return the writer has not been touched, so no chunk precedes the error.
  if (!QueryChunkedDataHandler) return NotImplemented();
  return QueryChunkedDataHandler->QueryChunkedData(ctx, req, writer);
}
Result<CheckHealthResult> Handlers::CheckHealth(const Context& ctx, const CheckHealthRequest& req) {
  if (!CheckHealthHandler) return NotImplemented();
  return CheckHealthHandler->CheckHealth(ctx, req);
}
Result<CollectMetricsResult> Handlers::CollectMetrics(const Context& ctx,
                                                      const CollectMetricsRequest& req) {
  if (!CollectMetricsHandler) return NotImplemented();
  return CollectMetricsHandler->CollectMetrics(ctx, req);
}
Error Handlers::CallResource(const Context& ctx, const CallResourceRequest& req,
                             CallResourceResponseSender& sender) {
  if (!CallResourceHandler) return NotImplemented();
  return CallResourceHandler->CallResource(ctx, req, sender);
}
Result<SubscribeStreamResponse> Handlers::SubscribeStream(const Context& ctx,
                                                          const SubscribeStreamRequest& req) {
  // One pointer serves subscribe, publish and run, so leaving it null turns off all three stream
  // operations together.
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->SubscribeStream(ctx, req);
}
Result<PublishStreamResponse> Handlers::PublishStream(const Context& ctx,
                                                      const PublishStreamRequest& req) {
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->PublishStream(ctx, req);
}
Error Handlers::RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) {
  if (!StreamHandler) return NotImplemented();
  return StreamHandler->RunStream(ctx, req, sender);
}
Result<ValidationResponse> Handlers::ValidateAdmission(const Context& ctx,
                                                       const AdmissionRequest& req) {
  // Validation and mutation likewise share one pointer.
  if (!AdmissionHandler) return NotImplemented();
  return AdmissionHandler->ValidateAdmission(ctx, req);
}
Result<MutationResponse> Handlers::MutateAdmission(const Context& ctx,
                                                   const AdmissionRequest& req) {
  if (!AdmissionHandler) return NotImplemented();
  return AdmissionHandler->MutateAdmission(ctx, req);
}
Result<ConversionResponse> Handlers::ConvertObjects(const Context& ctx,
                                                    const ConversionRequest& req) {
  if (!ConversionHandler) return NotImplemented();
  return ConversionHandler->ConvertObjects(ctx, req);
}

std::shared_ptr<Handler> ChainHandlerMiddlewares(
    std::shared_ptr<Handler> final_handler,
    const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares) {
  // Checked before the loop, so a null handler is caught even when the middleware list is empty.
  Check(final_handler != nullptr, "finalHandler cannot be nil");
  std::shared_ptr<Handler> h = std::move(final_handler);
  // For middlewares {A, B} and final handler F, the first pass makes B(F) and the second A(B(F)),
  // so a call enters A first. An empty list returns F itself.
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) {
    h = (*it)->CreateHandlerMiddleware(std::move(h));
  }
  return h;
}

}  // namespace vt::backend
