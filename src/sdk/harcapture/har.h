// HTTP Archive (HAR 1.2) capture of a query request's outgoing HTTP
// exchanges.
//
// A `Buffer` belongs to one captured query request. Its recorder (the
// per-call client middleware "sdk-har-capture") reads each request and
// response body into memory (up to the per-body limit), hands the caller a
// replay of every byte, and appends one entry per exchange in the order the
// exchanges finished. Secrets are redacted when an entry is built, with
// the redaction list every other view of a request uses (core/redact.h):
// values of sensitive headers (the client's configured custom headers
// included), of sensitive query parameters and of all cookies read
// "REDACTED", and user information is dropped from the URL.
//
// Only the exchanges of the request itself pass the recorder: credential
// and secret fetches run on contexts without the request's per-call
// middlewares (httpclient::WithoutContextualMiddleware), so the bodies of
// STS, instance metadata, container credentials and GetSecretValue answers
// never reach a Buffer.
//
// Thread-safety: a Buffer is safe for concurrent use; its lock serialises
// appends, `Len` and the copy `ToHARString` encodes.
#ifndef VT_SDK_HARCAPTURE_HAR_H_
#define VT_SDK_HARCAPTURE_HAR_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/redact.h"
#include "core/time.h"
#include "sdk/httpclient/http.h"
#include "sdk/httpclient/options.h"
#include "sdk/middleware/middlewares.h"

namespace vt::harcapture {

inline constexpr int64_t kDefaultMaxBodyBytes = 64 << 20;
inline constexpr int64_t kDefaultMaxTotalBytes = 256 << 20;
inline constexpr std::string_view kRecorderName = "sdk-har-capture";
inline constexpr std::string_view kCreatorName = "vantrel-plugin-sdk-cpp";
using vt::kRedacted;

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct Content {
  int64_t size = 0;
  std::string mime_type;
  std::string text;
  std::string encoding;  // "" or "base64"
};

// One captured exchange, redacted, ready to encode.
struct Entry {
  Time started;
  double time_ms = 0;
  std::string comment;
  struct {
    std::string method, url, http_version = "HTTP/1.1";
    NameValues headers, query, cookies;
    std::optional<Content> post_data;  // size unused
    int64_t body_size = 0;
  } request;
  struct {
    int status = 0;
    std::string status_text, http_version;
    NameValues headers, cookies;
    Content content;
    std::string redirect_url;
    int64_t body_size = -1;
  } response;
};

struct Drained {
  std::string bytes;
  bool truncated = false;
};

class Buffer final : public middleware::HarCaptureBuffer,
                     public std::enable_shared_from_this<Buffer> {
 public:
  // A limit of 0 means the default.
  explicit Buffer(int64_t max_body_bytes = 0, int64_t max_total_bytes = 0);

  // Reads `*body` (up to the per-body limit + 1) and replaces it so that
  // its reader still receives every byte; returns the captured part.
  Drained DrainBody(std::unique_ptr<httpclient::Body>* body, int64_t content_length) const;
  Drained DrainRequestBody(httpclient::Request& req) const {
    return DrainBody(&req.body, req.content_length);
  }

  // Builds the entry of one exchange and appends it. `resp` may be null
  // (with `err` then set); its body must already be drained. `redactor`
  // names the client's own secret headers besides the shared list.
  void AddEntry(const httpclient::Request& req, const Drained& req_body,
                const httpclient::Response* resp, const Drained* resp_body, const Error& err,
                Time start, std::chrono::nanoseconds duration, const Redactor& redactor = {});

  size_t Len() const override;
  Result<std::string> ToHARString() const override;
  std::shared_ptr<httpclient::Middleware> Recorder() override;

  // A copy of the entries, in finishing order.
  std::vector<Entry> Entries() const;
  int64_t retained() const;

 private:
  int64_t max_body_;
  int64_t max_total_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  int64_t retained_ = 0;
};

// The JSON-escaped length of `s` as counted against the total limit.
int64_t EstimateJSONLength(std::string_view s);

// Makes the HAR capture middleware of the handler chain use this Buffer.
void InstallHarCapture();

}  // namespace vt::harcapture

#endif  // VT_SDK_HARCAPTURE_HAR_H_
