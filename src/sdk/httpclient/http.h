// The outgoing HTTP request/response model and the client contract.
//
// Every call the plugin makes to an outside service goes through a `Client`:
// a chain of round-trip middlewares around a pooling transport. Bodies are
// streams (`Body`), so a large response never has to be held whole, and a
// middleware may wrap a body (size limits, capture) without copying it.
//
// Ownership and thread-safety:
//   * A `Client` (and every `RoundTripper` in its chain) is shared by all the
//     requests of a data source instance and must be safe for concurrent use.
//   * A `Request`/`Response` and their bodies belong to the one call that
//     made them and are not safe for concurrent use.
//   * A response body must be read to its end or closed by its receiver;
//     the connection goes back to the pool then.
#ifndef VT_SDK_HTTPCLIENT_HTTP_H_
#define VT_SDK_HTTPCLIENT_HTTP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/text.h"

namespace vt::httpclient {

// Header names in canonical form ("Content-Type"), each with its values in
// the order they were added or received.
using Header = std::map<std::string, std::vector<std::string>>;

// The canonical form of a header name ("content-type" -> "Content-Type").
using vt::CanonicalHeaderKey;
// First value of `name` (any case) in `h`, or empty.
std::string_view HeaderGet(const Header& h, std::string_view name);
// Appends `value` to the values of `name`.
void HeaderAdd(Header& h, std::string_view name, std::string value);

// A readable stream of bytes.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `buf.size()` bytes into `buf`; returns the count, 0 at the
  // end of the stream (a read of 0 bytes never means "try again"), or the
  // error that ended the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Releases the stream; later reads fail. Safe to call more than once.
  virtual void Close() = 0;
};

// A body over bytes held in memory.
std::unique_ptr<Body> StringBody(std::string bytes);
// A body over bytes the caller owns, without a copy: a request retried with
// the same payload reads it again. REQUIRES: `bytes` outlives the body.
std::unique_ptr<Body> ViewBody(std::string_view bytes);

// Spare bytes kept after the data by `ReadAll`, so that simdjson can parse
// the text in place (simdjson::SIMDJSON_PADDING).
inline constexpr size_t kReadAllPadding = 64;

// Reads `body` to its end into `out` (replacing its contents); `out` keeps at
// least kReadAllPadding bytes of capacity beyond its size. `size_hint` (the
// announced length, when known) sizes the first allocation; a caller that
// does not trust the length caps it. Does not close.
Error ReadAll(Body& body, std::string* out, size_t size_hint = 0);
// As ReadAll, but stops once `out` holds `limit` bytes, leaving the rest of
// the body unread. A caller that must tell "exactly `limit`" from "more"
// asks for limit + 1. On a read error `out` keeps the bytes read before it.
Error ReadUpTo(Body& body, size_t limit, std::string* out, size_t size_hint = 0);

struct Request {
  std::string method = "GET";
  // Absolute URL: scheme, host, optional port, path and query.
  std::string url;
  Header header;
  // Overrides the Host header taken from the URL when non-empty.
  std::string host;
  // Null for no body.
  std::unique_ptr<Body> body;
  // Length of `body` in bytes, -1 when unknown.
  int64_t content_length = -1;

  // First value of `name` (any case), or empty.
  std::string_view HeaderValue(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void SetHeader(std::string_view name, std::string value);
};

struct Response {
  int status_code = 0;
  // The status line text after the version, such as "200 OK".
  std::string status;
  // "HTTP/1.1", "HTTP/2.0".
  std::string proto = "HTTP/1.1";
  Header header;
  // -1 when unknown.
  int64_t content_length = -1;
  // Never null on a successful round trip.
  std::unique_ptr<Body> body;

  std::string_view HeaderValue(std::string_view name) const;
};

// One step of a client's chain. `RoundTrip` may be called concurrently.
// On success the caller owns the response and its body.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(const Context& ctx, Request& req) = 0;
};

// A RoundTripper over a function.
class RoundTripperFunc final : public RoundTripper {
 public:
  using Fn = std::function<Result<Response>(const Context&, Request&)>;
  explicit RoundTripperFunc(Fn fn) : fn_(std::move(fn)) {}
  Result<Response> RoundTrip(const Context& ctx, Request& req) override { return fn_(ctx, req); }

 private:
  Fn fn_;
};

// An HTTP client: its middleware chain and an overall time limit per request
// (0: none) that also bounds reading the body.
class Client {
 public:
  virtual ~Client() = default;
  // Sends `req`. Cancelling `ctx` (or its deadline passing) ends the request
  // wherever it is, including while the body is being read.
  virtual Result<Response> Do(const Context& ctx, Request req) = 0;
};

}  // namespace vt::httpclient

#endif  // VT_SDK_HTTPCLIENT_HTTP_H_
