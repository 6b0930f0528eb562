// Errors as the AWS protocols deliver them.
//
// An `ApiError` is the error a service operation answers with: an AWS error
// code, a message that is safe to show (no secrets), and the HTTP status.
// `RenderJsonError` and `RenderQueryError` turn it into the bodies of the
// JSON 1.0/1.1 and query protocols.
#ifndef VT_TOOLS_EMULATOR_API_ERROR_H_
#define VT_TOOLS_EMULATOR_API_ERROR_H_

#include <string>
#include <string_view>

namespace vt::emulator {

struct ApiError {
  std::string code;
  std::string message;
  int http_status = 400;
  // Extra JSON members for modelled exceptions (e.g. "ResourceId"), written
  // after "__type" and "message"; empty or a JSON fragment like "\"K\":\"v\"".
  std::string extra_json;
};

inline ApiError Validation(std::string message) {
  return {"ValidationException", std::move(message), 400, ""};
}
inline ApiError Internal(std::string message) {
  return {"InternalServerException", std::move(message), 500, ""};
}

// {"__type":"<code>","message":"..."} (Secrets Manager and the Data API both
// use "message"; the SDKs accept either capitalisation).
std::string RenderJsonError(const ApiError& err);
// <ErrorResponse xmlns=...><Error><Type>Sender|Receiver</Type><Code/><Message/>
// </Error><RequestId/></ErrorResponse>
std::string RenderQueryError(const ApiError& err, std::string_view xmlns,
                             std::string_view request_id);

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_API_ERROR_H_
