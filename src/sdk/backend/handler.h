// The union of all handler operations, the record that forwards each to
// its own implementation, and the middleware contract that wraps one
// handler in another.
//
// Thread-safety: handlers are shared by all calls and must be safe for
// concurrent use; Handlers itself is immutable after construction.
#ifndef VT_SDK_BACKEND_HANDLER_H_
#define VT_SDK_BACKEND_HANDLER_H_

#include <memory>
#include <vector>

#include "sdk/backend/admission.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/stream.h"

namespace vt::backend {

class Handler : public QueryDataHandler,
                public QueryChunkedDataHandler,
                public CheckHealthHandler,
                public CollectMetricsHandler,
                public CallResourceHandler,
                public StreamHandler,
                public AdmissionHandler,
                public ConversionHandler {};

// Forwards every operation to the implementation given for its interface.
// An operation without one fails with gRPC status UNIMPLEMENTED
// "not implemented".
struct Handlers final : Handler {
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CollectMetricsHandler> CollectMetricsHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;

  Result<std::shared_ptr<QueryDataResponse>> QueryData(const Context& ctx,
                                                       const QueryDataRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                         ChunkedDataWriter& writer) override;
  Result<CheckHealthResult> CheckHealth(const Context& ctx, const CheckHealthRequest& req) override;
  Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                              const CollectMetricsRequest& req) override;
  Error CallResource(const Context& ctx, const CallResourceRequest& req,
                     CallResourceResponseSender& sender) override;
  Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                  const SubscribeStreamRequest& req) override;
  Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                              const PublishStreamRequest& req) override;
  Error RunStream(const Context& ctx, const RunStreamRequest& req, StreamSender& sender) override;
  Result<ValidationResponse> ValidateAdmission(const Context& ctx,
                                               const AdmissionRequest& req) override;
  Result<MutationResponse> MutateAdmission(const Context& ctx,
                                           const AdmissionRequest& req) override;
  Result<ConversionResponse> ConvertObjects(const Context& ctx,
                                            const ConversionRequest& req) override;
};

// Wraps a handler in another one (logging, metrics, tracing ...).
class HandlerMiddleware {
 public:
  virtual ~HandlerMiddleware() = default;
  virtual std::shared_ptr<Handler> CreateHandlerMiddleware(std::shared_ptr<Handler> next) = 0;
};

// Builds the chain from the last middleware to the first, so that the first
// is the outermost. REQUIRES: final_handler is not null.
std::shared_ptr<Handler> ChainHandlerMiddlewares(
    std::shared_ptr<Handler> final_handler,
    const std::vector<std::shared_ptr<HandlerMiddleware>>& middlewares);

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_HANDLER_H_
