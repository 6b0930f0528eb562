/*
 * Records HTTP exchanges in memory and writes them as a HAR 1.2 JSON log, passing headers and URLs
 * through redaction and replacing cookie values. The recorder middleware drains the request body,
 * runs the round trip, drains the response body and hands the results to AddEntry, while
 * replacement bodies replay what was read. Each captured body has a size bound, and a running
 * estimate of escaped JSON length limits the body text kept in total; beyond it, entries are
 * stored without that text. One mutex guards the entries and the running total, and export works
 * on a copy.
 */
#include "sdk/harcapture/har.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/encoding.h"
#include "core/json.h"
#include "core/text.h"
#include "sdk/httpclient/contextual_middleware.h"

namespace vt::harcapture {
namespace {

// 4 MiB. An announced length is only a claim, so it may presize the buffer no further than this.
constexpr size_t kMaxPresize = size_t{4} << 20;

// The captured bytes, then the read error that ended the capture or the
// unread rest of the original body.
class ReplayBody final : public httpclient::Body {
 public:
  // The error and the rest are alternatives, and DrainBody passes at most one of them. With
  // neither, the body simply ends after the captured bytes.
  ReplayBody(std::string bytes, Error err, std::unique_ptr<httpclient::Body> rest)
      : bytes_(std::move(bytes)), err_(std::move(err)), rest_(std::move(rest)) {}
  ~ReplayBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::New("http: read on closed response body");
    if (off_ < bytes_.size()) {
      // A read never joins captured bytes with the rest, so it can return fewer bytes than asked
      // for even though more will follow.
      size_t n = std::min(buf.size(), bytes_.size() - off_);
      std::memcpy(buf.data(), bytes_.data() + off_, n);
      off_ += n;
      return n;
    }
    // The error comes after the captured bytes, at the point where the original body failed, and
    // is returned again on each later read.
    if (err_) return err_;
    if (rest_) return rest_->Read(buf);
    return size_t{0};
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Only a body longer than the bound still has a rest to close; in the other cases DrainBody
    // has already closed the original.
    if (rest_) rest_->Close();
    // Swapping with a temporary gives the memory back at once, whereas clear() may keep the
    // capacity.
    std::string().swap(bytes_);
  }

 private:
  std::string bytes_;
  size_t off_ = 0;
  Error err_;
  std::unique_ptr<httpclient::Body> rest_;
  bool closed_ = false;
};

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r;
    // A length of 0 is taken as an invalid sequence, which makes the whole text invalid.
    size_t n = DecodeUtf8Rune(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A JSON string cannot carry arbitrary bytes, so anything that is not valid UTF-8 is stored as
// base64: the single byte 0xFF becomes "/w==" with the encoding "base64". An empty body counts as
// valid text.
void SetText(std::string_view bytes, std::string* text, std::string* encoding) {
  if (ValidUTF8(bytes)) {
    *text = std::string(bytes);
    encoding->clear();
  } else {
    *text = Base64Encode(bytes);
    *encoding = "base64";
  }
}

NameValues Headers(const httpclient::Header& h, const Redactor& redactor) {
  NameValues out;
  for (const auto& [name, values] : h) {
    // A header with several values gives one pair per value, so repeated headers stay visible as
    // such.
    for (const auto& v : values) out.emplace_back(name, redactor.HeaderValue(name, v));
  }
  return out;
}

// Appends cookie names with their values replaced. A Cookie header lists several cookies, so "a=1;
// b=2" gives a and b. In Set-Cookie only the first part is the cookie and the others are
// attributes, so "id=5; Path=/" gives just id.
void CookieNames(std::string_view text, NameValues* out, bool set_cookie) {
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view part = TrimSpace(text.substr(0, semi));
    text =
        semi == std::string_view::npos || set_cookie ? std::string_view() : text.substr(semi + 1);
    size_t eq = part.find('=');
    // A part without an equals sign, or with nothing before it, has no usable name and is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    out->emplace_back(std::string(TrimSpace(part.substr(0, eq))), std::string(kRedacted));
  }
}

void WriteNameValues(JsonWriter& w, const NameValues& nv) {
  w.BeginArray();
  for (const auto& [n, v] : nv)
    w.BeginObject().Key("name").String(n).Key("value").String(v).EndObject();
  w.EndArray();
}

void WriteEntry(JsonWriter& w, const Entry& e) {
  w.BeginObject();
  w.Key("startedDateTime").String(FormatRFC3339Nano(e.started.UTC()));
  w.Key("time").Double(e.time_ms);
  w.Key("request").BeginObject();
  w.Key("method").String(e.request.method);
  w.Key("url").String(e.request.url);
  w.Key("httpVersion").String(e.request.http_version);
  w.Key("headers");
  WriteNameValues(w, e.request.headers);
  w.Key("queryString");
  WriteNameValues(w, e.request.query);
  w.Key("cookies");
  WriteNameValues(w, e.request.cookies);
  // The object is left out altogether when the request had no captured body.
  if (e.request.post_data) {
    w.Key("postData").BeginObject();
    w.Key("mimeType").String(e.request.post_data->mime_type);
    w.Key("text").String(e.request.post_data->text);
    if (!e.request.post_data->encoding.empty())
      w.Key("encoding").String(e.request.post_data->encoding);
    w.EndObject();
  }
  w.Key("bodySize").Int(e.request.body_size);
  // HAR uses -1 for a size that is not known.
  w.Key("headersSize").Int(-1);
  w.EndObject();
  w.Key("response").BeginObject();
  w.Key("status").Int(e.response.status);
  w.Key("statusText").String(e.response.status_text);
  w.Key("httpVersion").String(e.response.http_version);
  w.Key("headers");
  WriteNameValues(w, e.response.headers);
  w.Key("cookies");
  WriteNameValues(w, e.response.cookies);
  w.Key("content").BeginObject();
  w.Key("size").Int(e.response.content.size);
  w.Key("mimeType").String(e.response.content.mime_type);
  w.Key("text").String(e.response.content.text);
  if (!e.response.content.encoding.empty()) w.Key("encoding").String(e.response.content.encoding);
  w.EndObject();
  w.Key("redirectURL").String(e.response.redirect_url);
  w.Key("bodySize").Int(e.response.body_size);
  w.Key("headersSize").Int(-1);
  w.EndObject();
  w.Key("cache").BeginObject().EndObject();
  // Only the total is measured, so it is all given as waiting time, and the three phases still add
  // up to "time".
  w.Key("timings")
      .BeginObject()
      .Key("send")
      .Int(0)
      .Key("wait")
      .Double(e.time_ms)
      .Key("receive")
      .Int(0)
      .EndObject();
  if (!e.comment.empty()) w.Key("comment").String(e.comment);
  w.EndObject();
}

}  // namespace

// Computes the length of the escaped JSON string without building it, starting at 2 for the
// quotes. For example, the three characters a, < and a newline give 2 + 1 + 6 + 2 = 11.
int64_t EstimateJSONLength(std::string_view s) {
  int64_t n = 2;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
        case '"':
        case '\\':
          n += 2;
          break;
        case '&':
        case '<':
        case '>':
          n += 6;
          break;
        default:
          n += c < 0x20 ? 6 : 1;
      }
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t len = DecodeUtf8Rune(s, i, &r);
    if (len == 0) {
      n += 6;  // written as \ufffd
      ++i;
      continue;
    }
    // The two Unicode line separators and U+FFFD count as six-byte escapes. Other characters keep
    // their UTF-8 length, so é adds 2.
    n += (r == 0x2028 || r == 0x2029 || r == 0xFFFD) ? 6 : static_cast<int64_t>(len);
    i += len;
  }
  return n;
}

// A bound of zero or less selects the default, so it cannot be used to switch capture off.
Buffer::Buffer(int64_t max_body_bytes, int64_t max_total_bytes)
    : max_body_(max_body_bytes > 0 ? max_body_bytes : kDefaultMaxBodyBytes),
      max_total_(max_total_bytes > 0 ? max_total_bytes : kDefaultMaxTotalBytes) {}

// Captures at most max_body_ bytes and leaves in *body a replacement that replays what was read.
// With a bound of 10, a 10-byte body is complete, while a 12-byte one is read up to 11 bytes,
// recorded as 10 and marked truncated; its reader gets those 11 and then the last one from the
// original. A null body stays null and gives an empty result.
Drained Buffer::DrainBody(std::unique_ptr<httpclient::Body>* body, int64_t content_length) const {
  if (!*body) return {};
  std::unique_ptr<httpclient::Body> orig = std::move(*body);
  // One byte past the bound tells a body of exactly the bound from a longer
  // one. The announced length only presizes, within reason.
  size_t want = static_cast<size_t>(max_body_) + 1;
  size_t hint = content_length > 0 ? std::min(static_cast<size_t>(content_length), kMaxPresize) : 0;
  std::string buf;
  Error err = httpclient::ReadUpTo(*orig, want, &buf, hint);
  Drained d;
  if (err) {
    // What arrived before the failure is both recorded and replayed ahead of the error, so the
    // reader sees the failure where it would have met it anyway.
    d.bytes = buf;
    d.truncated = true;
    orig->Close();
    *body = std::make_unique<ReplayBody>(std::move(buf), err, nullptr);
  } else if (buf.size() > static_cast<size_t>(max_body_)) {
    // The record drops the extra byte but the replay must keep it, since it has already been taken
    // from the original.
    d.bytes = buf.substr(0, static_cast<size_t>(max_body_));
    d.truncated = true;
    *body = std::make_unique<ReplayBody>(std::move(buf), nullptr, std::move(orig));
  } else {
    d.bytes = buf;
    orig->Close();
    *body = std::make_unique<ReplayBody>(std::move(buf), nullptr, nullptr);
  }
  return d;
}

// Builds the entry from locals and takes the lock only to account for it and store it. A null resp
// means that the round trip failed and brought no response.
void Buffer::AddEntry(const httpclient::Request& req, const Drained& req_body,
                      const httpclient::Response* resp, const Drained* resp_body, const Error& err,
                      Time start, std::chrono::nanoseconds duration, const Redactor& redactor) {
  Entry e;
  e.started = start;
  e.time_ms = std::chrono::duration<double, std::milli>(duration).count();
  // An empty method stands for GET.
  e.request.method = req.method.empty() ? "GET" : req.method;
  e.request.url = RedactURL(req.url, &e.request.query);
  e.request.headers = Headers(req.header, redactor);
  if (!req.host.empty()) {
    // The Host override is what went on the wire (a custom "Host" header
    // of the data source is secret like any other).
    e.request.headers.emplace_back("Host", redactor.HeaderValue("Host", req.host));
  }
  auto cookies = req.header.find("Cookie");
  if (cookies != req.header.end()) {
    for (const auto& c : cookies->second) CookieNames(c, &e.request.cookies, false);
  }
  if (!req_body.bytes.empty()) {
    Content p;
    p.mime_type = std::string(req.HeaderValue("Content-Type"));
    SetText(req_body.bytes, &p.text, &p.encoding);
    e.request.post_data = std::move(p);
  }
  // After truncation the full size is unknown, hence -1 rather than the number of bytes captured.
  e.request.body_size = req_body.truncated ? -1 : static_cast<int64_t>(req_body.bytes.size());
  if (resp) {
    e.response.status = resp->status_code;
    e.response.status_text = resp->status;
    e.response.http_version = resp->proto;
    e.response.headers = Headers(resp->header, redactor);
    auto sc = resp->header.find("Set-Cookie");
    if (sc != resp->header.end()) {
      for (const auto& c : sc->second) CookieNames(c, &e.response.cookies, true);
    }
    e.response.content.mime_type = std::string(resp->HeaderValue("Content-Type"));
    if (resp_body) {
      // Counts the captured bytes even when the body was cut short; body_size is what reports the
      // truncation.
      e.response.content.size = static_cast<int64_t>(resp_body->bytes.size());
      SetText(resp_body->bytes, &e.response.content.text, &e.response.content.encoding);
      e.response.body_size =
          resp_body->truncated ? -1 : static_cast<int64_t>(resp_body->bytes.size());
    } else {
      e.response.body_size = 0;
    }
    e.response.redirect_url = std::string(resp->HeaderValue("Location"));
  } else {
    e.response.http_version = "";
    e.response.body_size = -1;
  }
  if (err) e.comment = "transport error: " + err.Message();

  // Only the two body texts are weighed, not headers or URLs. The scan covers whole bodies, so it
  // runs before the lock is taken.
  int64_t estimate = EstimateJSONLength(e.response.content.text) +
                     EstimateJSONLength(e.request.post_data ? e.request.post_data->text : "");
  std::lock_guard<std::mutex> l(mu_);
  // An entry that would pass the limit loses both texts but is still stored with its sizes and
  // headers. With a limit of 100 and 90 retained, an estimate of 20 makes 110, so the texts go,
  // and a later, smaller entry can still keep its own.
  if (retained_ + estimate > max_total_) {
    e.response.content.text.clear();
    e.response.content.encoding.clear();
    if (e.request.post_data) {
      e.request.post_data->text.clear();
      e.request.post_data->encoding.clear();
    }
    // Two empty JSON strings of two quotes each, so the entry counts as 4.
    estimate = EstimateJSONLength("") * 2;
  }
  retained_ += estimate;
  entries_.push_back(std::move(e));
}

size_t Buffer::Len() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

int64_t Buffer::retained() const {
  std::lock_guard<std::mutex> l(mu_);
  return retained_;
}

std::vector<Entry> Buffer::Entries() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_;
}

Result<std::string> Buffer::ToHARString() const {
  // Works on a snapshot, so that writing a long log does not hold up requests that are adding
  // entries.
  std::vector<Entry> entries = Entries();
  JsonWriter w;
  w.BeginObject().Key("log").BeginObject();
  w.Key("version").String("1.2");
  w.Key("creator")
      .BeginObject()
      .Key("name")
      .String(kCreatorName)
      .Key("version")
      .String("1.0")
      .EndObject();
  w.Key("entries").BeginArray();
  for (const auto& e : entries) {
    // JSON has no form for infinity or NaN, so one such duration fails the whole export instead of
    // producing invalid output.
    if (!std::isfinite(e.time_ms))
      return Error::New("json: unsupported value: non-finite duration");
    WriteEntry(w, e);
  }
  w.EndArray().EndObject().EndObject();
  return w.Take();
}

std::shared_ptr<httpclient::Middleware> Buffer::Recorder() {
  // The middleware shares ownership, so the buffer lives as long as a client that records into it.
  // This requires the Buffer itself to be held by a shared_ptr.
  std::shared_ptr<Buffer> self = shared_from_this();
  return httpclient::NamedMiddlewareFunc(
      std::string(kRecorderName),
      [self](const httpclient::Options& opts, std::shared_ptr<httpclient::RoundTripper> next)
          -> std::shared_ptr<httpclient::RoundTripper> {
        // The client's custom headers carry values from the data source's
        // secure settings.
        std::vector<std::string> custom;
        for (const auto& [name, values] : opts.Header) custom.push_back(name);
        // The redactor is built once for each client's chain and reused for its requests.
        return std::make_shared<httpclient::RoundTripperFunc>(
            [self, next, redactor = Redactor(std::move(custom))](
                const Context& ctx, httpclient::Request& req) -> Result<httpclient::Response> {
              // Has to come before the round trip, which may consume the request body.
              Drained rb = self->DrainRequestBody(req);
              Time start = Time::Now();
              auto t0 = Clock::now();
              auto r = next->RoundTrip(ctx, req);
              // Taken before the response body is drained, so the recorded time covers the round
              // trip but not the reading of the body below.
              auto dur = Clock::now() - t0;
              if (!r.ok()) {
                // Failures are recorded as well, with the error as the entry's comment, and the
                // result is passed on as it was.
                self->AddEntry(req, rb, nullptr, nullptr, r.error(), start, dur, redactor);
                return r;
              }
              // Swaps in a replay body before the response is returned. The caller therefore gets
              // the response only once the body has ended, failed or passed the bound.
              Drained resp = self->DrainBody(&r->body, r->content_length);
              self->AddEntry(req, rb, &*r, &resp, nullptr, start, dur, redactor);
              return r;
            });
      });
}

// Registers a factory rather than one shared buffer, so each use of it makes a separate Buffer,
// held by a shared_ptr as Recorder needs.
void InstallHarCapture() {
  middleware::SetHarBufferFactory([] { return std::make_shared<Buffer>(); });
}

}  // namespace vt::harcapture
