// The one error type of AWS calls: an answer of the service that is not a
// success, with what the service said.
//
// Thread-safety: immutable values.
#ifndef VT_AWS_PROTOCOL_ERROR_H_
#define VT_AWS_PROTOCOL_ERROR_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt::aws {

class APIError final : public ErrorImpl {
 public:
  APIError(std::string code, std::string message, int status, std::string request_id,
           bool retryable)
      : code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        request_id_(std::move(request_id)),
        retryable_(retryable) {}
  // "<code>: <message>", or the code alone when the service gave no
  // message.
  std::string Message() const override;
  std::string_view TypeName() const override { return "*aws.APIError"; }

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int status() const { return status_; }
  const std::string& request_id() const { return request_id_; }
  bool retryable() const { return retryable_; }
  bool throttling() const;

 private:
  std::string code_, message_;
  int status_;
  std::string request_id_;
  bool retryable_;
};

// The first APIError in the chain, or nullptr.
inline const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

// Classifications of the SDKs' standard retry mode.
bool IsThrottlingCode(std::string_view code);
bool IsTransientCode(std::string_view code);
bool IsClockSkewCode(std::string_view code);

// Parses an error answer of a JSON protocol service ("__type"/"code" and
// "message"/"Message", the code also from X-Amzn-ErrorType). A body that
// cannot be parsed still gives an error naming the HTTP status.
Error ParseJSONError(int status, std::string_view error_type_header, std::string_view request_id,
                     std::string_view body);
// Parses an error answer of a query protocol service (<ErrorResponse>
// <Error><Code/><Message/></Error><RequestId/></ErrorResponse>).
Error ParseQueryError(int status, std::string_view request_id, std::string_view body);

}  // namespace vt::aws

#endif  // VT_AWS_PROTOCOL_ERROR_H_
