#include "sdk/instances/automanagement/manager.h"

#include "core/error_source.h"
#include "sdk/backend/grpc_status.h"

namespace vt::automanagement {
namespace {

Error Unimplemented() {
  return backend::GrpcError(grpc::StatusCode::UNIMPLEMENTED, "unimplemented");
}

// The instance of `pc` as handler type H, or the error to answer with.
template <class H>
Result<std::shared_ptr<H>> As(instancemgmt::InstanceManager& instances, const Context& ctx,
                              const backend::PluginContext& pc) {
  VT_ASSIGN_OR_RETURN(instancemgmt::InstancePtr instance, instances.Get(ctx, pc));
  auto h = std::dynamic_pointer_cast<H>(instance);
  if (!h) return Unimplemented();
  return h;
}

}  // namespace

Result<std::shared_ptr<backend::QueryDataResponse>> Manager::QueryData(
    const Context& ctx, const backend::QueryDataRequest& req) {
  Result<instancemgmt::InstancePtr> instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) {
    // A failure with a known source is every query's answer: the host
    // reads a query without an entry as one that returned no data, so an
    // alert or expression on it would see "no data" instead of the error.
    // Anything else fails the call, which the host reports for every query.
    std::optional<std::string> source = ErrorSourceOf(instance.error());
    if (!req.Queries.empty() && source) {
      auto resp = backend::NewQueryDataResponse();
      for (const backend::DataQuery& q : req.Queries) {
        backend::DataResponse& dr = resp->Responses[q.RefID];
        dr.Error = instance.error();
        dr.ErrorSource = *source;
      }
      return resp;
    }
    return instance.error();
  }
  auto h = std::dynamic_pointer_cast<backend::QueryDataHandler>(*instance);
  if (!h) return Unimplemented();
  return h->QueryData(ctx, req);
}

Error Manager::QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                                backend::ChunkedDataWriter& writer) {
  VT_ASSIGN_OR_RETURN(auto h,
                      As<backend::QueryChunkedDataHandler>(*instances_, ctx, req.PluginContext));
  return h->QueryChunkedData(ctx, req, writer);
}

Result<backend::CheckHealthResult> Manager::CheckHealth(const Context& ctx,
                                                        const backend::CheckHealthRequest& req) {
  Result<instancemgmt::InstancePtr> instance = instances_->Get(ctx, req.PluginContext);
  if (!instance.ok()) {
    return backend::CheckHealthResult{backend::HealthStatus::kError, instance.error().Message(),
                                      ""};
  }
  auto h = std::dynamic_pointer_cast<backend::CheckHealthHandler>(*instance);
  if (!h) return Unimplemented();
  return h->CheckHealth(ctx, req);
}

Error Manager::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                            backend::CallResourceResponseSender& sender) {
  VT_ASSIGN_OR_RETURN(auto h,
                      As<backend::CallResourceHandler>(*instances_, ctx, req.PluginContext));
  return h->CallResource(ctx, req, sender);
}

Result<backend::SubscribeStreamResponse> Manager::SubscribeStream(
    const Context& ctx, const backend::SubscribeStreamRequest& req) {
  VT_ASSIGN_OR_RETURN(auto h, As<backend::StreamHandler>(*instances_, ctx, req.PluginContext));
  return h->SubscribeStream(ctx, req);
}

Result<backend::PublishStreamResponse> Manager::PublishStream(
    const Context& ctx, const backend::PublishStreamRequest& req) {
  VT_ASSIGN_OR_RETURN(auto h, As<backend::StreamHandler>(*instances_, ctx, req.PluginContext));
  return h->PublishStream(ctx, req);
}

Error Manager::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                         backend::StreamSender& sender) {
  VT_ASSIGN_OR_RETURN(auto h, As<backend::StreamHandler>(*instances_, ctx, req.PluginContext));
  return h->RunStream(ctx, req, sender);
}

}  // namespace vt::automanagement
