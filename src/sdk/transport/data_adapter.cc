#include "core/error_source.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/data/arrow/output_buffers.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/chunk_writer.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sdk/transport/frame_encoding.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_message.h"

namespace vt::transport {
namespace {

using ChunkStream = grpc::ServerWriter<grpc::ByteBuffer>;

// Binds the chunk writer to the call's stream:
// it encodes and orders the chunks, this class sends each as a serialized
// QueryChunkedDataResponse whose encoded frame goes to gRPC as it stands.
class StreamChunkWriter final : public backend::ChunkedDataWriter {
 public:
  StreamChunkWriter(ChunkStream* stream, backend::DataFrameFormat format)
      : writer_(static_cast<FrameFormat>(format),
                [stream](DataChunk&& chunk) { return Send(stream, std::move(chunk)); }) {}

  Error WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                   data::Frame& frame) override {
    VT_RETURN_IF_ERROR(ctx.Err());
    return writer_.WriteFrame(ref_id, frame_id, frame);
  }

  Error WriteError(const Context& ctx, std::string_view ref_id, int status, const vt::Error& err,
                   std::string_view error_source) override {
    VT_RETURN_IF_ERROR(ctx.Err());
    return writer_.WriteError(ref_id, status, err, error_source);
  }

 private:
  static Error Send(ChunkStream* stream, DataChunk&& chunk) {
    if (!stream->Write(ToByteBuffer(ToWirePieces(std::move(chunk))))) {
      return Error::New("failed to send chunk: stream closed");
    }
    return nullptr;
  }

  ChunkWriter writer_;
};

}  // namespace

grpc::ByteBuffer ToByteBuffer(std::vector<std::string> pieces) {
  constexpr size_t kCopyBelow = 4096;
  std::vector<grpc::Slice> slices;
  slices.reserve(pieces.size());
  for (std::string& p : pieces) {
    if (p.size() < kCopyBelow) {
      slices.emplace_back(p);
      continue;
    }
    auto* owned = new std::string(std::move(p));
    slices.emplace_back(
        owned->data(), owned->size(),
        [](void* s) {
          auto* sent = static_cast<std::string*>(s);
          data::GiveBackOutputBuffer(std::move(*sent));
          delete sent;
        },
        owned);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

DataAdapter::DataAdapter(std::shared_ptr<backend::QueryDataHandler> query,
                         std::shared_ptr<backend::QueryChunkedDataHandler> chunked)
    : query_(std::move(query)), chunked_(std::move(chunked)) {
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::NORMAL_RPC,
      new grpc::internal::RpcMethodHandler<DataAdapter, RequestMessage<pluginv2::QueryDataRequest>,
                                           grpc::ByteBuffer>(
          [](DataAdapter* self, grpc::ServerContext* sc,
             const RequestMessage<pluginv2::QueryDataRequest>* req,
             grpc::ByteBuffer* resp) { return self->QueryData(sc, req->message, resp); },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::SERVER_STREAMING,
      new grpc::internal::ServerStreamingHandler<
          DataAdapter, RequestMessage<pluginv2::QueryChunkedDataRequest>, grpc::ByteBuffer>(
          [](DataAdapter* self, grpc::ServerContext* sc,
             const RequestMessage<pluginv2::QueryChunkedDataRequest>* req,
             ChunkStream* writer) { return self->QueryChunkedData(sc, req->message, writer); },
          this)));
}

grpc::Status DataAdapter::QueryData(grpc::ServerContext* sc, pluginv2::QueryDataRequest& req,
                                    grpc::ByteBuffer* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    grpcplugin::CallContext call(sc);
    backend::QueryDataRequest request = FromProto(std::move(req));
    Result<std::shared_ptr<backend::QueryDataResponse>> result =
        query_->QueryData(call.ctx(), request);
    if (!result.ok()) return backend::ToGrpcStatus(backend::EnrichWithErrorSource(result.error()));
    if (!*result) {
      return backend::ToGrpcStatus(
          Error::New("both response and error are nil, but one must be provided"));
    }
    Result<std::vector<std::string>> out = ToWirePieces(**result, request.Format);
    if (!out.ok()) return backend::ToGrpcStatus(out.error());
    *resp = ToByteBuffer(std::move(*out));
    return grpc::Status::OK;
  });
}

grpc::Status DataAdapter::QueryChunkedData(grpc::ServerContext* sc,
                                           pluginv2::QueryChunkedDataRequest& req,
                                           grpc::ServerWriter<grpc::ByteBuffer>* writer) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    if (!chunked_) {
      DataChunk unimplemented;
      unimplemented.status = 501;
      writer->Write(ToByteBuffer(ToWirePieces(std::move(unimplemented))));
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    backend::QueryChunkedDataRequest request = FromProto(std::move(req));
    StreamChunkWriter chunk_writer(writer, request.Format);
    Error err = chunked_->QueryChunkedData(call.ctx(), request, chunk_writer);
    return backend::ToGrpcStatus(backend::EnrichWithErrorSource(err));
  });
}

}  // namespace vt::transport
