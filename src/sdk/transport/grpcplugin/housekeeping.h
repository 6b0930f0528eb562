// The controller and broker services of the serving layer.
//
// Thread-safety: safe for concurrent use.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_HOUSEKEEPING_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_HOUSEKEEPING_H_

#include <functional>

#include "sdk/genproto/pluginv2/plugin.grpc.pb.h"

namespace vt::grpcplugin {

// Shutdown asks the serving loop to stop the server at once. The stop runs
// on the serving thread: a handler cannot wait for the server to stop
// because the server waits for the handler.
class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::function<void()> request_stop)
      : request_stop_(std::move(request_stop)) {}
  grpc::Status Shutdown(grpc::ServerContext* sc, const plugin::Empty* req,
                        plugin::Empty* resp) override;

 private:
  std::function<void()> request_stop_;
};

// This plugin opens no extra connections: the broker accepts the stream,
// refuses every knock, and ends when the host closes it.
class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  grpc::Status StartStream(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override;
};

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_HOUSEKEEPING_H_
