/*
 * Serves the resource-call method as a raw byte stream and passes each request to the plugin's
 * handler. A call takes a pass from the request gate, reads its one request through the gate,
 * converts it, and runs the handler with a sender that writes responses back on the same stream.
 * The handler's error becomes the call's final status.
 */
#include "sdk/backend/grpc_status.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_budget.h"

namespace vt::transport {
namespace {

using ResourceStream = CallStream;

class StreamResponseSender final : public backend::CallResourceResponseSender {
 public:
  // The stream is borrowed, so the sender must not be used after the call that created it has
  // returned.
  explicit StreamResponseSender(ResourceStream* w) : w_(w) {}
  Error Send(const backend::CallResourceResponse& resp) override {
    if (!w_->Write(ToByteBuffer(ToWirePieces(resp)))) {
      return Error::New("failed to send resource response: stream closed");
    }
    return nullptr;
  }

 private:
  ResourceStream* w_;
};

}  // namespace

ResourceAdapter::ResourceAdapter(std::shared_ptr<backend::CallResourceHandler> handler,
                                 std::shared_ptr<RequestGate> gate)
    : handler_(std::move(handler)), gate_(std::move(gate)) {
  // A stream in both directions, as in DataAdapter: the call is handed over
  // before its request is received.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Resource/CallResource", grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<ResourceAdapter, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](ResourceAdapter* self, grpc::ServerContext* sc, CallStream* stream) {
            return self->CallResource(sc, stream);
          },
          this)));
}

grpc::Status ResourceAdapter::CallResource(grpc::ServerContext* sc, CallStream* stream) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    // Declared before the request, so the pass is destroyed after it and lasts through the
    // handler's whole run.
    RequestGate::Pass pass(gate_.get());
    pluginv2::CallResourceRequest req;
    grpc::Status read = RequestGate::Read(gate_.get(), sc, stream, &req, &pass);
    if (!read.ok()) return read;
    if (!handler_) {
      // Without a handler the caller still gets an ordinary response, with status 501 and no body,
      // and the RPC itself ends OK.
      stream->Write(ToByteBuffer(ToWirePieces(backend::CallResourceResponse{501, {}, {}})));
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    StreamResponseSender sender(stream);
    return backend::ToGrpcStatus(
        handler_->CallResource(call.ctx(), FromProto(std::move(req)), sender));
  });
}

}  // namespace vt::transport
