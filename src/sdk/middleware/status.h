// Request status of a call and HTTP-like status texts of query responses.
#ifndef VT_SDK_MIDDLEWARE_STATUS_H_
#define VT_SDK_MIDDLEWARE_STATUS_H_

#include <string_view>

#include "core/error.h"
#include "sdk/backend/data.h"

namespace vt::middleware {

enum class RequestStatus { kOk = 0, kCancelled = 1, kError = 2 };
// "ok", "cancelled", "error".
std::string_view RequestStatusText(RequestStatus s);

// none -> ok; a cancellation -> cancelled; otherwise error.
RequestStatus RequestStatusFromError(const Error& err);
// An error as above; no response -> ok; else the worst over the responses'
// errors (a cancellation counts as cancelled, anything else as error, which
// ends the search).
RequestStatus RequestStatusFromQueryDataResponse(const backend::QueryDataResponse* resp,
                                                 const Error& err);

// A DataResponse status is valid when 100 <= code < 600.
inline bool IsValidStatus(int code) { return code >= 100 && code < 600; }
// The HTTP reason phrase of `code`; the phrase of 500 for codes without one.
std::string_view StatusText(int code);

// A DataResponse with `err`, status 0, and the source of the first
// ErrorWithSource in the chain (empty when there is none).
backend::DataResponse ErrorResponseWithErrorSource(const Error& err);

}  // namespace vt::middleware

#endif  // VT_SDK_MIDDLEWARE_STATUS_H_
