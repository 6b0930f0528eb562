/*
 * Answers health checks and metrics collection with generated messages, unlike the data calls.
 * Both methods run inside Recover, so an exception, such as the Panic ToProto throws for an
 * unsupported health status, becomes an UNKNOWN status instead of leaving the handler.
 */
#include "sdk/backend/grpc_status.h"
#include "sdk/metrics/registry.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sdk/transport/grpcplugin/call_context.h"

namespace vt::transport {

// The registry is read on each call of the returned function, so every collection sees current
// values.
MetricsGatherer DefaultMetricsGatherer() {
  return [] { return metrics::Registry::Default().GatherText(); };
}

grpc::Status DiagnosticsAdapter::CheckHealth(grpc::ServerContext* sc,
                                             const pluginv2::CheckHealthRequest* req,
                                             pluginv2::CheckHealthResponse* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    // A plugin without a health handler counts as healthy, with message and details left empty.
    if (!health_) {
      resp->set_status(pluginv2::CheckHealthResponse::OK);
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    Result<backend::CheckHealthResult> result = health_->CheckHealth(call.ctx(), FromProto(*req));
    if (!result.ok()) return backend::ToGrpcStatus(result.error());
    *resp = ToProto(*result);
    return grpc::Status::OK;
  });
}

grpc::Status DiagnosticsAdapter::CollectMetrics(grpc::ServerContext*,
                                                const pluginv2::CollectMetricsRequest*,
                                                pluginv2::CollectMetricsResponse* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    Result<std::string> text = metrics_();
    if (!text.ok()) return backend::ToGrpcStatus(text.error());
    // The gathered text is moved into the response, not copied.
    resp->mutable_metrics()->set_prometheus(std::move(*text));
    return grpc::Status::OK;
  });
}

}  // namespace vt::transport
