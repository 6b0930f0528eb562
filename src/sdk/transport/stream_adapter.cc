/*
 * Bridges the three streaming RPCs to the plugin's stream handler. Each method converts the
 * request, runs the handler under a call context inside Recover, and turns an error into a gRPC
 * status; without a handler it answers UNIMPLEMENTED. Subscribe and publish return one response,
 * while a running stream sends packets through a sender wrapped around the gRPC writer.
 */
#include "sdk/backend/grpc_status.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/grpcplugin/call_context.h"

namespace vt::transport {
namespace {

grpc::Status NotImplemented() {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented");
}

class GrpcPacketSender final : public backend::StreamPacketSender {
 public:
  explicit GrpcPacketSender(grpc::ServerWriter<pluginv2::StreamPacket>* w) : w_(w) {}
  Error Send(const backend::StreamPacket& packet) override {
    pluginv2::StreamPacket msg;
    msg.set_data(packet.Data);
    // Write returns false once the stream is broken; the error tells the handler that further
    // packets cannot be delivered.
    if (!w_->Write(msg)) return Error::New("failed to send stream packet: stream closed");
    return nullptr;
  }

 private:
  grpc::ServerWriter<pluginv2::StreamPacket>* w_;
};

}  // namespace

grpc::Status StreamAdapter::SubscribeStream(grpc::ServerContext* sc,
                                            const pluginv2::SubscribeStreamRequest* req,
                                            pluginv2::SubscribeStreamResponse* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!handler_) return NotImplemented();
    grpcplugin::CallContext call(sc);
    auto result = handler_->SubscribeStream(call.ctx(), FromProto(*req));
    if (!result.ok()) return backend::ToGrpcStatus(result.error());
    // The status is cast by number with no mapping table, so the values of both enums have to stay
    // equal.
    resp->set_status(static_cast<pluginv2::SubscribeStreamResponse::Status>(result->Status));
    // Initial data is optional, and the field is left unset when the handler gives none.
    if (result->InitialData) resp->set_data(*result->InitialData);
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::PublishStream(grpc::ServerContext* sc,
                                          const pluginv2::PublishStreamRequest* req,
                                          pluginv2::PublishStreamResponse* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!handler_) return NotImplemented();
    grpcplugin::CallContext call(sc);
    auto result = handler_->PublishStream(call.ctx(), FromProto(*req));
    if (!result.ok()) return backend::ToGrpcStatus(result.error());
    resp->set_status(static_cast<pluginv2::PublishStreamResponse::Status>(result->Status));
    resp->set_data(result->Data);
    return grpc::Status::OK;
  });
}

grpc::Status StreamAdapter::RunStream(grpc::ServerContext* sc,
                                      const pluginv2::RunStreamRequest* req,
                                      grpc::ServerWriter<pluginv2::StreamPacket>* writer) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!handler_) return NotImplemented();
    grpcplugin::CallContext call(sc);
    // Both senders live on this call's stack, so the handler must be done with them when it
    // returns. The stream lasts exactly as long as the handler runs.
    GrpcPacketSender packets(writer);
    backend::StreamSender sender(packets);
    return backend::ToGrpcStatus(handler_->RunStream(call.ctx(), FromProto(*req), sender));
  });
}

}  // namespace vt::transport
