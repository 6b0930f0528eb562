/*
 * Reduces errors and query responses to a request status, and supplies status texts and error
 * responses. The functions keep no state, and the response check hands call errors to the
 * single-error check, so both classify them alike.
 */
#include "sdk/middleware/status.h"

#include "core/error_source.h"
#include "core/http_status.h"

namespace vt::middleware {

std::string_view RequestStatusText(RequestStatus s) {
  switch (s) {
    case RequestStatus::kOk:
      return "ok";
    case RequestStatus::kCancelled:
      return "cancelled";
    case RequestStatus::kError:
      return "error";
  }
  // Reached just for a value outside the enum, which is treated as an error.
  return "error";
}

RequestStatus RequestStatusFromError(const Error& err) {
  if (!err) return RequestStatus::kOk;
  return IsCancelledError(err) ? RequestStatus::kCancelled : RequestStatus::kError;
}

RequestStatus RequestStatusFromQueryDataResponse(const backend::QueryDataResponse* resp,
                                                 const Error& err) {
  if (err) return RequestStatusFromError(err);
  if (!resp) return RequestStatus::kOk;
  RequestStatus worst = RequestStatus::kOk;
  for (const auto& [ref, r] : resp->Responses) {
    if (!r.Error) continue;
    if (IsCancelledError(r.Error)) {
      // The loop goes on, because a later response may hold a real error: "A" cancelled and "B"
      // failed gives error, whatever their order.
      worst = RequestStatus::kCancelled;
    } else {
      return RequestStatus::kError;
    }
  }
  return worst;
}

std::string_view StatusText(int code) {
  std::string_view text = HTTPStatusText(code);
  return text.empty() ? HTTPStatusText(500) : text;
}

backend::DataResponse ErrorResponseWithErrorSource(const Error& err) {
  backend::DataResponse r;
  r.Error = err;
  r.Status = 0;
  if (auto src = ErrorSourceOf(err)) r.ErrorSource = *src;
  return r;
}

}  // namespace vt::middleware
