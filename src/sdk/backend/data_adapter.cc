/*
 * Bridges the gRPC data service to the query handlers: it converts the protobuf request, runs the
 * handler with the call's context, and turns the answer or error back into protobuf and a
 * grpc::Status. A plain query fills one response, while a chunked query hands the handler a
 * StreamChunkWriter that puts messages on the stream as the handler produces them. Handler errors
 * get their error source attached before they become a status.
 */
#include "core/error_source.h"
#include "sdk/backend/adapters.h"
#include "sdk/backend/convert_from_protobuf.h"
#include "sdk/backend/convert_to_protobuf.h"
#include "sdk/backend/frame_encoding.h"
#include "sdk/backend/grpc_status.h"
#include "sdk/backend/grpcplugin/call_context.h"

namespace vt::backend {
namespace {

// Writes chunks of a chunked query onto the call's stream.
class StreamChunkWriter final : public ChunkedDataWriter {
 public:
  StreamChunkWriter(grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream,
                    DataFrameFormat format)
      : stream_(stream), format_(format) {}

  Error WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                   const data::Frame& frame) override {
    VT_RETURN_IF_ERROR(ctx.Err());
    // Encoding comes before the message is built, so a frame that fails to encode puts nothing on
    // the stream.
    VT_ASSIGN_OR_RETURN(std::string bytes, EncodeFrame(frame, format_));
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(std::string(ref_id));
    msg.set_frameid(std::string(frame_id));
    msg.set_frame(std::move(bytes));
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    return Send(msg);
  }

  Error WriteError(const Context& ctx, std::string_view ref_id, int status, const vt::Error& err,
                   std::string_view error_source) override {
    VT_RETURN_IF_ERROR(ctx.Err());
    // ProtoStatus takes a whole DataResponse, so a temporary one carries the status and the error
    // to it.
    DataResponse dr;
    dr.Error = err;
    dr.Status = status;
    pluginv2::QueryChunkedDataResponse msg;
    msg.set_refid(std::string(ref_id));
    if (err) msg.set_error(err.Message());
    msg.set_status(ProtoStatus(dr));
    msg.set_errorsource(std::string(error_source));
    msg.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
    return Send(msg);
  }

 private:
  Error Send(const pluginv2::QueryChunkedDataResponse& msg) {
    // Write returns false once the stream is closed; the error lets the handler stop producing
    // chunks.
    if (!stream_->Write(msg)) return Error::New("failed to send chunk: stream closed");
    return nullptr;
  }

  // Borrowed from the running call, so the writer must not outlive it.
  grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* stream_;
  DataFrameFormat format_;
};

}  // namespace

grpc::Status DataAdapter::QueryData(grpc::ServerContext* sc, const pluginv2::QueryDataRequest* req,
                                    pluginv2::QueryDataResponse* resp) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    grpcplugin::CallContext call(sc);
    QueryDataRequest request = FromProto(*req);
    Result<std::shared_ptr<QueryDataResponse>> result = query_->QueryData(call.ctx(), request);
    if (!result.ok()) return ToGrpcStatus(EnrichWithErrorSource(result.error()));
    // A successful result can still hold a null pointer, which must be caught before **result
    // dereferences it.
    if (!*result) {
      return ToGrpcStatus(Error::New("both response and error are nil, but one must be provided"));
    }
    Result<pluginv2::QueryDataResponse> out = ToProto(**result, request.Format);
    if (!out.ok()) return ToGrpcStatus(out.error());
    // Filled only after the conversion succeeded, so an error status never comes with a partial
    // response.
    resp->Swap(&*out);
    return grpc::Status::OK;
  });
}

grpc::Status DataAdapter::QueryChunkedData(
    grpc::ServerContext* sc, const pluginv2::QueryChunkedDataRequest* req,
    grpc::ServerWriter<pluginv2::QueryChunkedDataResponse>* writer) {
  return grpcplugin::Recover([&]() -> grpc::Status {
    // Without a chunked handler the call itself succeeds, and the 501 travels in a single message
    // on the stream.
    if (!chunked_) {
      pluginv2::QueryChunkedDataResponse msg;
      msg.set_status(501);
      writer->Write(msg);
      return grpc::Status::OK;
    }
    grpcplugin::CallContext call(sc);
    QueryChunkedDataRequest request = FromProto(*req);
    StreamChunkWriter chunk_writer(writer, request.Format);
    Error err = chunked_->QueryChunkedData(call.ctx(), request, chunk_writer);
    // A null error passes through both calls and ends the stream with OK; chunks sent before a
    // failure stay sent.
    return ToGrpcStatus(EnrichWithErrorSource(err));
  });
}

}  // namespace vt::backend
