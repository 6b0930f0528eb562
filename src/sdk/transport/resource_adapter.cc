#include "sdk/backend/grpc_status.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_message.h"

namespace vt::transport {
namespace {

using ResourceStream = grpc::ServerWriter<grpc::ByteBuffer>;

class StreamResponseSender final : public backend::CallResourceResponseSender {
 public:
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

ResourceAdapter::ResourceAdapter(std::shared_ptr<backend::CallResourceHandler> handler)
    : handler_(std::move(handler)) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Resource/CallResource", grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<
          ResourceAdapter, RequestMessage<pluginv2::CallResourceRequest>, grpc::ByteBuffer>(
          [](ResourceAdapter* self, grpc::ServerContext* sc,
             const RequestMessage<pluginv2::CallResourceRequest>* req,
             ResourceStream* writer) { return self->CallResource(sc, req->message, writer); },
          this)));
}

grpc::Status ResourceAdapter::CallResource(grpc::ServerContext* sc,
                                           pluginv2::CallResourceRequest& req,
                                           ResourceStream* writer) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!handler_) {
      writer->Write(ToByteBuffer(ToWirePieces(backend::CallResourceResponse{501, {}, {}})));
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    StreamResponseSender sender(writer);
    return backend::ToGrpcStatus(
        handler_->CallResource(call.ctx(), FromProto(std::move(req)), sender));
  });
}

}  // namespace vt::transport
