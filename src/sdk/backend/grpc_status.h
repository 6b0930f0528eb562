// gRPC statuses as errors and errors as gRPC statuses.
//
// Thread-safety: pure functions over immutable errors.
#ifndef VT_SDK_BACKEND_GRPC_STATUS_H_
#define VT_SDK_BACKEND_GRPC_STATUS_H_

#include <grpcpp/grpcpp.h>

#include <string>

#include "core/error.h"

namespace vt::backend {

// A gRPC status with optional rich details (a serialized google.rpc.Status).
class GrpcStatusError final : public ErrorImpl {
 public:
  GrpcStatusError(grpc::StatusCode code, std::string message, std::string details = {})
      : code_(code), message_(std::move(message)), details_(std::move(details)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*status.Error"; }
  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }

 private:
  grpc::StatusCode code_;
  std::string message_;
  std::string details_;
};

Error GrpcError(grpc::StatusCode code, std::string message);

// The status a call error reaches the host as: the first gRPC status in the
// chain (its code and details; its own message when the error is the status
// itself, else the whole error text), else UNKNOWN with the error's text.
grpc::Status ToGrpcStatus(const Error& err);

// For errors returned by query handlers: when the error is downstream
// (IsDownstreamError) or carries the source "plugin", a gRPC UNKNOWN status
// with the error's text and a google.rpc.ErrorInfo detail whose metadata is
// {"errorSource": source}; otherwise the error unchanged.
Error EnrichWithErrorSource(const Error& err);

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_GRPC_STATUS_H_
