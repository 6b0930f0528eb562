/*
 * Converts between errors and gRPC statuses. Query errors first pass through
 * EnrichWithErrorSource, which packs the error's source into a GrpcStatusError; ToGrpcStatus then
 * finds that status in the chain and hands its code, message and details to gRPC.
 */
#include "sdk/backend/grpc_status.h"

#include "core/error_source.h"
#include "core/format.h"
#include "sdk/genproto/pluginv2/google/rpc/error_details.pb.h"
#include "sdk/genproto/pluginv2/google/rpc/status.pb.h"

namespace vt::backend {

std::string GrpcStatusError::Message() const {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The names are indexed by code, 0 to 16; anything else is printed as a number, so 17 gives
  // "Code(17)".
  int c = static_cast<int>(code_);
  std::string name = c >= 0 && c <= 16 ? kNames[c] : "Code(" + std::to_string(c) + ")";
  return Sprintf("rpc error: code = %s desc = %s", name, message_);
}

Error GrpcError(grpc::StatusCode code, std::string message) {
  return Error(std::make_shared<GrpcStatusError>(code, std::move(message)));
}

grpc::Status ToGrpcStatus(const Error& err) {
  if (!err) return grpc::Status::OK;
  // A status wrapped in further context keeps its code and details, and
  // takes the whole error text as its message, so the context is not lost.
  if (const auto* g = As<GrpcStatusError>(err)) {
    // When the error is the status itself, its bare message is used, as Message() would add the
    // "rpc error: code = ..." prefix.
    if (g == err.impl()) return grpc::Status(g->code(), g->message(), g->details());
    std::string message = err.Message();
    std::string details = g->details();
    google::rpc::Status st;
    // The serialized details repeat the message, so it is replaced there too. Details that do not
    // parse are passed on unchanged.
    if (!details.empty() && st.ParseFromString(details)) {
      st.set_message(message);
      st.SerializeToString(&details);
    }
    return grpc::Status(g->code(), message, details);
  }
  // Reached only when the chain holds no GrpcStatusError, so a gRPC status takes precedence over a
  // plain status code.
  if (const auto* s = As<StatusCodeError>(err)) {
    return grpc::Status(static_cast<grpc::StatusCode>(s->code()),
                        s == err.impl() ? s->message() : err.Message());
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

Error EnrichWithErrorSource(const Error& err) {
  if (!err) return err;
  std::string source;
  // Downstream is tested first and so wins for an error that would match both tests.
  if (IsDownstreamError(err)) {
    source = std::string(kSourceDownstream);
  } else if (IsPluginError(err)) {
    source = std::string(kSourcePlugin);
  } else {
    return err;
  }
  google::rpc::ErrorInfo info;
  (*info.mutable_metadata())["errorSource"] = source;
  google::rpc::Status st;
  st.set_code(static_cast<int>(grpc::StatusCode::UNKNOWN));
  std::string message = err.Message();
  st.set_message(message);
  // If packing or serializing fails, the original error is returned, so the caller loses the
  // source but not the failure.
  if (!st.add_details()->PackFrom(info)) return err;
  std::string details;
  if (!st.SerializeToString(&details)) return err;
  return Error(std::make_shared<GrpcStatusError>(grpc::StatusCode::UNKNOWN, std::move(message),
                                                 std::move(details)));
}

}  // namespace vt::backend
