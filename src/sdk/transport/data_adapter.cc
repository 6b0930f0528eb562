#include "core/error_source.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/data/arrow/output_buffers.h"
#include "sdk/transport/adapters.h"
#include "sdk/transport/chunk_writer.h"
#include "sdk/transport/convert_from_protobuf.h"
#include "sdk/transport/convert_to_protobuf.h"
#include "sdk/transport/frame_encoding.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_budget.h"

namespace vt::transport {
namespace {

using ChunkStream = CallStream;

// Binds the chunk writer to the call's stream:
// it encodes and orders the chunks, this class sends each as a serialized
// QueryChunkedDataResponse whose encoded frame goes to gRPC as it stands.
class StreamChunkWriter final : public backend::ChunkedDataWriter {
 public:
  // The callback keeps the bare stream pointer, so the stream must outlive this writer. The cast
  // carries the format over by its number.
  StreamChunkWriter(ChunkStream* stream, backend::DataFrameFormat format)
      : writer_(static_cast<FrameFormat>(format),
                [stream](DataChunk&& chunk) { return Send(stream, std::move(chunk)); }) {}

  Error WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                   const data::Frame& frame) override {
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
    // Write returns false once the stream can take no more messages; the Error makes that visible
    // to the code producing chunks.
    if (!stream->Write(ToByteBuffer(ToWirePieces(std::move(chunk))))) {
      return Error::New("failed to send chunk: stream closed");
    }
    return nullptr;
  }

  ChunkWriter writer_;
};

// Reads the call's request as a message M (see RequestGate::Read) into
// the request model, the message's large fields moved, not copied.
template <class M, class Model>
grpc::Status ReadRequest(RequestGate* gate, grpc::ServerContext* sc, CallStream* stream,
                         RequestGate::Pass* pass, Model* request) {
  M message;
  grpc::Status read = RequestGate::Read(gate, sc, stream, &message, pass);
  // The request is assigned only after a good read; on failure it keeps its defaults and the
  // caller returns the read status.
  if (read.ok()) *request = FromProto(std::move(message));
  return read;
}

}  // namespace

// Pieces under 4096 bytes are copied into slices, the others are handed over. With pieces of 100
// and 70000 bytes, the first is copied and the second keeps its buffer.
grpc::ByteBuffer ToByteBuffer(std::vector<std::string> pieces) {
  constexpr size_t kCopyBelow = 4096;
  std::vector<grpc::Slice> slices;
  slices.reserve(pieces.size());
  for (std::string& p : pieces) {
    if (p.size() < kCopyBelow) {
      slices.emplace_back(p);
      continue;
    }
    // Moved to the heap because gRPC may read the bytes long after this function has returned. The
    // slice's callback frees the string once the last reference is dropped.
    auto* owned = new std::string(std::move(p));
    slices.emplace_back(
        owned->data(), owned->size(),
        [](void* s) {
          auto* sent = static_cast<std::string*>(s);
          // The buffer's contents are given back first; the delete then frees the string object
          // itself.
          data::GiveBackOutputBuffer(std::move(*sent));
          delete sent;
        },
        owned);
  }
  // The byte buffer takes its own references to the slices, so the local vector may go away.
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The handlers hold a bare `this`, so the adapter must outlive the server it is registered with.
// `query` must be set; `chunked` may be null, which QueryChunkedData answers itself.
DataAdapter::DataAdapter(std::shared_ptr<backend::QueryDataHandler> query,
                         std::shared_ptr<backend::QueryChunkedDataHandler> chunked,
                         std::shared_ptr<RequestGate> gate)
    : query_(std::move(query)), chunked_(std::move(chunked)), gate_(std::move(gate)) {
  // Registered as streams in both directions so that gRPC hands over the
  // call before its request is received (see RequestGate); on the wire the
  // calls are as the protocol declares them.
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryData", grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<DataAdapter, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](DataAdapter* self, grpc::ServerContext* sc, CallStream* stream) {
            return self->QueryData(sc, stream);
          },
          this)));
  AddMethod(new grpc::internal::RpcServiceMethod(
      "/pluginv2.Data/QueryChunkedData", grpc::internal::RpcMethod::BIDI_STREAMING,
      new grpc::internal::BidiStreamingHandler<DataAdapter, grpc::ByteBuffer, grpc::ByteBuffer>(
          [](DataAdapter* self, grpc::ServerContext* sc, CallStream* stream) {
            return self->QueryChunkedData(sc, stream);
          },
          this)));
}

grpc::Status DataAdapter::QueryData(grpc::ServerContext* sc, CallStream* stream) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    RequestGate::Pass pass(gate_.get());
    backend::QueryDataRequest request;
    grpc::Status read =
        ReadRequest<pluginv2::QueryDataRequest>(gate_.get(), sc, stream, &pass, &request);
    if (!read.ok()) return read;
    grpcplugin::CallContext call(sc);
    Result<std::shared_ptr<backend::QueryDataResponse>> result =
        query_->QueryData(call.ctx(), request);
    if (!result.ok()) return backend::ToGrpcStatus(backend::EnrichWithErrorSource(result.error()));
    if (!*result) {
      return backend::ToGrpcStatus(
          Error::New("both response and error are nil, but one must be provided"));
    }
    Result<std::vector<std::string>> out = ToWirePieces(**result, request.Format);
    if (!out.ok()) return backend::ToGrpcStatus(out.error());
    // Written before the call returns, so that the call's share of the
    // request budgets is held until its answer has gone out: an answer
    // waiting in gRPC for a slow reader (a failed query's frame carries its
    // SQL, a frame its refId, each twice) holds as much as the request did.
    // The status follows it when the call returns.
    stream->Write(ToByteBuffer(std::move(*out)));
    return grpc::Status::OK;
  });
}

grpc::Status DataAdapter::QueryChunkedData(grpc::ServerContext* sc, CallStream* stream) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    RequestGate::Pass pass(gate_.get());
    backend::QueryChunkedDataRequest request;
    grpc::Status read =
        ReadRequest<pluginv2::QueryChunkedDataRequest>(gate_.get(), sc, stream, &pass, &request);
    if (!read.ok()) return read;
    // A missing handler is reported inside the stream: one chunk with status 501 and no ids, while
    // the call itself ends OK.
    if (!chunked_) {
      DataChunk unimplemented;
      unimplemented.status = 501;
      stream->Write(ToByteBuffer(ToWirePieces(std::move(unimplemented))));
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    // The writer lives in this stack frame, so the handler must not use it after returning.
    StreamChunkWriter chunk_writer(stream, request.Format);
    Error err = chunked_->QueryChunkedData(call.ctx(), request, chunk_writer);
    // Chunks written before a failure have already been sent; the error only decides the closing
    // status.
    return backend::ToGrpcStatus(backend::EnrichWithErrorSource(err));
  });
}

}  // namespace vt::transport
