// The HTTP request/response model that resource handlers are written
// against: a resource call of the host is presented as an HTTP request, and
// what the handler writes to its ResponseWriter becomes the resource answer.
//
// Thread-safety: a Request is a plain value owned by the call; a
// ResponseWriter belongs to one call and must only be used by the thread
// that runs the handler, and never after the handler returned. Handler
// implementations must be safe for concurrent calls.
#ifndef VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_HTTP_H_
#define VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_HTTP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/shared_string.h"
#include "sdk/backend/headers.h"

namespace vt::backend::httpadapter {

// An incoming resource request.
struct Request {
  // Carries the call's cancellation, deadline and the values of the resource
  // call: the plugin context and the user (see PluginConfigFromRequest).
  vt::Context Context;
  std::string Method;    // upper case, e.g. "GET"; never empty
  std::string Path;      // starts with "/"; not percent-decoded
  std::string RawQuery;  // text after "?", without it; may be empty
  // Header entries exactly as the host sent them (keys not canonicalised);
  // use HeaderValue for a case-insensitive lookup.
  HeaderMap Header;
  // The resource call's body (its copies share the bytes).
  SharedString Body;
  bool HasBody = false;  // false when the resource call carried no body
  // Values of the "{name}" segments of the route pattern that matched;
  // filled by Router for the call of the route's handler (and put back
  // after it), on the request it was given, so that routing never copies
  // the request and its body.
  mutable std::map<std::string, std::string, std::less<>> PathValues;

  // Path, plus "?" and RawQuery when that is non-empty.
  std::string Target() const;
  // First value of header `key` under its canonical form, or empty.
  std::string HeaderValue(std::string_view key) const;
  // The value of the pattern segment "{name}" or "{name...}", or empty.
  std::string PathValue(std::string_view name) const;
  // First value of query parameter `key` (percent-decoded), or empty.
  std::string QueryValue(std::string_view key) const;
};

// Decodes an "a=1&b=x%20y" query into its parameters, in order of
// appearance; malformed escapes are kept literally, empty pairs skipped.
std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query);

// Where a handler writes its answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the first Flush have no effect on
  // the answer.
  virtual HeaderMap& Header() = 0;
  // Records the status code; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. The first write fixes the status (200 unless
  // WriteHeader recorded one) and, unless "Content-Type" or
  // "Transfer-Encoding" is set, sets "Content-Type" sniffed from the data
  // (DetectContentType).
  virtual void Write(std::string_view data) = 0;
  // Sends what was written so far to the caller.
  virtual void Flush() = 0;
};

// Serves one HTTP request.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, const Request& r) = 0;
};

using HandlerFunc = std::function<void(ResponseWriter& w, const Request& r)>;

// Adapts a function to Handler.
std::shared_ptr<Handler> HandlerFromFunc(HandlerFunc fn);

// Writes a plain-text error answer: `status`, "Content-Type" text/plain
// (UTF-8), "X-Content-Type-Options" nosniff, and `text` plus a line break.
void WriteError(ResponseWriter& w, std::string_view text, int status);

// Writes `json` with `status` and "Content-Type" application/json.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace vt::backend::httpadapter

#endif  // VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_HTTP_H_
