/*
 * Answers a resource call over a gRPC server stream. The request is converted from protobuf and
 * handed to the handler, whose responses go out one by one through a sender wrapped around the
 * stream writer.
 */
#include "sdk/backend/adapters.h"
#include "sdk/backend/convert_from_protobuf.h"
#include "sdk/backend/convert_to_protobuf.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/backend/grpcplugin/call_context.h"

namespace vt::backend {
namespace {

// Borrows the writer, which belongs to the running call, so a handler must not keep the sender
// after it returns.
class StreamResponseSender final : public CallResourceResponseSender {
 public:
  explicit StreamResponseSender(grpc::ServerWriter<pluginv2::CallResourceResponse>* w) : w_(w) {}
  Error Send(const CallResourceResponse& resp) override {
    // Write returns false once the stream is broken; the error tells the handler that further
    // sends are pointless.
    if (!w_->Write(ToProto(resp)))
      return Error::New("failed to send resource response: stream closed");
    return nullptr;
  }

 private:
  grpc::ServerWriter<pluginv2::CallResourceResponse>* w_;
};

}  // namespace

grpc::Status ResourceAdapter::CallResource(
    grpc::ServerContext* sc, const pluginv2::CallResourceRequest* req,
    grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!handler_) {
      pluginv2::CallResourceResponse msg;
      // Without a handler the caller gets 501 inside a normal response message, while the RPC
      // itself ends with OK.
      msg.set_code(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    StreamResponseSender sender(writer);
    return ToGrpcStatus(handler_->CallResource(call.ctx(), FromProto(*req), sender));
  });
}

}  // namespace vt::backend
