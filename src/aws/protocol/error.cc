/*
 * Turns failed service answers into APIError values and sorts error codes into the groups the
 * retry logic asks about. The JSON and query parsers both extract a code and a message from the
 * body and hand them to Make, which fixes the retryable flag from the code and the HTTP status. An
 * answer with neither code nor message gets a substitute text naming the status, so the error text
 * is not left empty.
 */
#include "aws/protocol/error.h"

#include <array>
#include <pugixml.hpp>

#include "core/format.h"
#include "core/json.h"

namespace vt::aws {

namespace {

constexpr std::array<std::string_view, 14> kThrottlingCodes = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

constexpr std::array<std::string_view, 3> kTransientCodes = {
    "RequestTimeout",
    "RequestTimeoutException",
    "IDPCommunicationError",
};

// These codes do not set the retryable flag in Make. Transport::Invoke looks for them itself and
// retries after adjusting its clock offset.
constexpr std::array<std::string_view, 6> kClockSkewCodes = {
    "RequestTimeTooSkewed",  "RequestExpired", "InvalidSignatureException",
    "SignatureDoesNotMatch", "AuthFailure",    "RequestInTheFuture",
};

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view code) {
  for (std::string_view c : set) {
    if (c == code) return true;
  }
  return false;
}

// "aws.protocols#ValidationException:http://..." -> "ValidationException".
std::string_view SanitizeCode(std::string_view code) {
  // The colon cut comes first so that a '#' inside the URL part cannot be taken for the namespace
  // separator by the rfind below. A code with neither mark passes through whole.
  if (size_t colon = code.find(':'); colon != std::string_view::npos) code = code.substr(0, colon);
  if (size_t hash = code.rfind('#'); hash != std::string_view::npos) code = code.substr(hash + 1);
  return code;
}

bool RetryableStatus(int status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

Error Make(std::string code, std::string message, int status, std::string_view request_id) {
  // Computed before the std::move of code below, which may leave it empty. Status 429 makes the
  // error retryable even when the code is not in the lists.
  bool retryable =
      IsThrottlingCode(code) || IsTransientCode(code) || RetryableStatus(status) || status == 429;
  return Error(std::make_shared<APIError>(std::move(code), std::move(message), status,
                                          std::string(request_id), retryable));
}

std::string Unreadable(int status, std::string_view why) {
  return Sprintf("HTTP status %d with an unreadable error body (%s)", status, why);
}

}  // namespace

std::string APIError::Message() const {
  if (code_.empty()) return message_;
  if (message_.empty()) return code_;
  return code_ + ": " + message_;
}

// A 429 counts whatever the code says, which leads to the longer back-off base in Backoff.
bool APIError::throttling() const { return IsThrottlingCode(code_) || status_ == 429; }

bool IsThrottlingCode(std::string_view code) { return In(kThrottlingCodes, code); }
bool IsTransientCode(std::string_view code) { return In(kTransientCodes, code); }
bool IsClockSkewCode(std::string_view code) { return In(kClockSkewCodes, code); }

Error ParseJSONError(int status, std::string_view error_type_header, std::string_view request_id,
                     std::string_view body) {
  std::string code(SanitizeCode(error_type_header));
  std::string message;
  if (!body.empty()) {
    Result<JsonDocument> doc = JsonDocument::Parse(body);
    // With a code from the header, an unusable body is not fatal: the error keeps that code and an
    // empty message. Without one, the status and the parse problem become the message.
    if (!doc.ok() || !doc->root().IsObject()) {
      if (code.empty()) {
        return Make("", Unreadable(status, doc.ok() ? "not a JSON object" : "malformed JSON"),
                    status, request_id);
      }
    } else {
      JsonValue root = doc->root();
      if (code.empty()) {
        for (const char* key : {"__type", "code", "Code"}) {
          JsonValue v = root.Get(key);
          if (v.IsString()) {
            code = std::string(SanitizeCode(*v.GetString()));
            break;
          }
        }
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        JsonValue v = root.Get(key);
        if (v.valid() && v.IsString()) {
          message = std::string(*v.GetString());
          break;
        }
      }
    }
  }
  if (code.empty() && message.empty()) {
    return Make("", Sprintf("HTTP status %d without an error body", status), status, request_id);
  }
  return Make(std::move(code), std::move(message), status, request_id);
}

Error ParseQueryError(int status, std::string_view request_id, std::string_view body) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) {
    // pugixml reports an empty buffer as a parse failure, so an empty body is told apart here from
    // malformed XML.
    if (body.empty()) {
      return Make("", Sprintf("HTTP status %d without an error body", status), status, request_id);
    }
    return Make("", Unreadable(status, "malformed XML"), status, request_id);
  }
  pugi::xml_node root = doc.document_element();
  pugi::xml_node err = root.child("Error");
  if (!err) err = root.child("Errors").child("Error");  // EC2-style answers
  // The Error element may also be the root itself. If no shape matches, err stays a null node,
  // whose child and text calls yield empty strings, so the lookups below need no check.
  if (!err && std::string_view(root.name()) == "Error") err = root;
  std::string rid(request_id);
  // The caller's id takes precedence; the body is searched only when that one is empty.
  if (rid.empty()) {
    pugi::xml_node r = root.child("RequestId");
    if (!r) r = root.child("RequestID");
    rid = r.text().get();
  }
  std::string code = err.child("Code").text().get();
  std::string message = err.child("Message").text().get();
  if (code.empty() && message.empty()) {
    return Make("", Unreadable(status, "no error code"), status, rid);
  }
  return Make(std::move(code), std::move(message), status, rid);
}

}  // namespace vt::aws
