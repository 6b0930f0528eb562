// Routes each request to the operation of its data source's instance.
//
// A request whose instance cannot be obtained is answered by the rules of
// each operation: a query request whose failure carries an error source
// gets that error, with its source, under every query's RefID; a health
// check gets an ERROR result with the error's text; any other call fails
// with the error. An instance that lacks the operation fails the call with
// gRPC status UNIMPLEMENTED "unimplemented".
//
// Thread-safety: safe for concurrent use.
#ifndef VT_SDK_INSTANCES_AUTOMANAGEMENT_MANAGER_H_
#define VT_SDK_INSTANCES_AUTOMANAGEMENT_MANAGER_H_

#include <memory>

#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/stream.h"
#include "sdk/instances/instancemgmt/instance_manager.h"

namespace vt::automanagement {

class Manager final : public backend::QueryDataHandler,
                      public backend::QueryChunkedDataHandler,
                      public backend::CheckHealthHandler,
                      public backend::CallResourceHandler,
                      public backend::StreamHandler {
 public:
  explicit Manager(std::shared_ptr<instancemgmt::InstanceManager> instances)
      : instances_(std::move(instances)) {}

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override;
  Error QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                         backend::ChunkedDataWriter& writer) override;
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override;
  Result<backend::SubscribeStreamResponse> SubscribeStream(
      const Context& ctx, const backend::SubscribeStreamRequest& req) override;
  Result<backend::PublishStreamResponse> PublishStream(
      const Context& ctx, const backend::PublishStreamRequest& req) override;
  Error RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                  backend::StreamSender& sender) override;

 private:
  std::shared_ptr<instancemgmt::InstanceManager> instances_;
};

}  // namespace vt::automanagement

#endif  // VT_SDK_INSTANCES_AUTOMANAGEMENT_MANAGER_H_
