#include "aws/protocol/transport.h"

#include <random>
#include <span>

#include "aws/protocol/error.h"
#include "aws/sigv4/crypto.h"
#include "aws/sigv4/sigv4.h"
#include "core/error_source.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "sdk/log/log.h"

namespace vt::aws {

namespace {

constexpr std::string_view kSDKName = "aws-sdk-vantrel-cpp";
constexpr std::string_view kSDKVersion = "1.0.0";

// A request body over bytes held by the caller's attempt.
class BytesBody final : public httpclient::Body {
 public:
  explicit BytesBody(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::New("read on closed body");
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

Error ReadWhole(httpclient::Body& body, int64_t content_length, std::string* out) {
  out->clear();
  size_t want = content_length > 0 ? static_cast<size_t>(content_length) : 4096;
  out->reserve(want + httpclient::kReadAllPadding);
  char buf[16384];
  while (true) {
    Result<size_t> n = body.Read(std::span<char>(buf, sizeof buf));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (out->capacity() < out->size() + *n + httpclient::kReadAllPadding) {
      out->reserve(std::max(out->capacity() * 2, out->size() + *n + httpclient::kReadAllPadding));
    }
    out->append(buf, *n);
  }
  if (content_length >= 0 && out->size() != static_cast<size_t>(content_length)) {
    return kUnexpectedEOF;
  }
  if (out->capacity() < out->size() + httpclient::kReadAllPadding) {
    out->reserve(out->size() + httpclient::kReadAllPadding);
  }
  return nullptr;
}

// "Tue, 15 Dec 2026 12:45:02 GMT" -> Unix seconds.
std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  s.remove_prefix(comma + 2);
  if (s.size() < 24) return std::nullopt;
  auto num = [&](size_t pos, size_t len) -> int {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int day = num(0, 2), year = num(7, 4), hh = num(12, 2), mm = num(15, 2), ss = num(18, 2);
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (s.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  if (day < 1 || year < 0 || hh < 0 || mm < 0 || ss < 0 || month == 0) return std::nullopt;
  return DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss;
}

// The first value of a header (any case) of an answer.
std::string_view HeaderOf(const httpclient::Header& header, std::string_view name) {
  auto it = header.find(CanonicalHeaderKey(name));
  if (it != header.end() && !it->second.empty()) return it->second.front();
  for (const auto& [k, v] : header) {
    if (EqualFold(k, name) && !v.empty()) return v.front();
  }
  return {};
}

std::string RequestIdOf(const httpclient::Response& resp) {
  for (std::string_view h : {"X-Amzn-Requestid", "X-Amz-Request-Id", "X-Amz-Id-2"}) {
    std::string_view v = HeaderOf(resp.header, h);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::string NewInvocationId() {
  std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

double Random01() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// Splits "https://host:port/base" into the host (with port) and the path.
void SplitURL(std::string_view url, std::string* host, std::string* path) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  *host = std::string(rest.substr(0, slash));
  *path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path->back() != '/') *path += '/';
}

}  // namespace

std::string FormEncode(std::string_view s) { return UriEncode(s, false); }

Transport::Transport(const Config& cfg, ServiceProtocol service)
    : cfg_(cfg), service_(service), quota_(cfg.Retry) {
  user_agent_ = Sprintf("%s/%s ua/2.1 os/linux lang/cpp#20 api/%s#%s", kSDKName, kSDKVersion,
                        service.info.env_id, kSDKVersion);
  for (const UserAgentItem& item : cfg.UserAgentItems) {
    user_agent_ += ' ';
    user_agent_ += item.key;
    if (!item.value.empty()) {
      user_agent_ += '/';
      user_agent_ += item.value;
    }
  }
}

Result<RawResponse> Transport::CallJSON(const Context& ctx, std::string_view operation,
                                        std::string body) {
  return Invoke(ctx, operation, "application/x-amz-json-1.1",
                Sprintf("%s.%s", service_.target_prefix, operation), body, true);
}

Result<RawResponse> Transport::CallQuery(
    const Context& ctx, std::string_view action,
    const std::vector<std::pair<std::string, std::string>>& params, bool sign) {
  std::string body =
      "Action=" + FormEncode(action) + "&Version=" + FormEncode(service_.api_version);
  for (const auto& [k, v] : params) {
    body += '&';
    body += FormEncode(k);
    body += '=';
    body += FormEncode(v);
  }
  return Invoke(ctx, action, "application/x-www-form-urlencoded; charset=utf-8", "", body, sign);
}

Result<RawResponse> Transport::Invoke(const Context& ctx, std::string_view operation,
                                      const std::string& content_type, const std::string& target,
                                      const std::string& body, bool sign) {
  auto prefix = [&](const Error& e) {
    return Errorf("operation error %s: %s, %w", service_.info.name, operation, e);
  };
  if (!cfg_.HTTPClient) return prefix(Error::New("no HTTP client configured"));
  Result<ResolvedEndpoint> ep = ResolveEndpoint(cfg_, service_.info);
  if (!ep.ok()) return prefix(ep.error());

  const int max_attempts = std::max(1, cfg_.Retry.max_attempts);
  const std::string invocation_id = NewInvocationId();
  bool skew_corrected = false;
  int cost_taken = 0;
  for (int attempt = 1;; ++attempt) {
    if (Error e = ctx.Err()) return prefix(e);
    std::string date_header;
    Result<RawResponse> r = Attempt(ctx, *ep, content_type, target, body, sign, &date_header,
                                    invocation_id, attempt, max_attempts);
    if (r.ok()) {
      quota_.Release(cost_taken > 0 ? cost_taken : 1);
      return r;
    }
    const Error& err = r.error();
    // A clock-skew error is corrected once from the server's Date header
    // and retried at once; it does not count against the quota.
    if (const APIError* api = AsAPIError(err);
        api && sign && !skew_corrected && IsClockSkewCode(api->code())) {
      std::optional<int64_t> server = ParseHTTPDate(date_header);
      if (server) {
        const int64_t local =
            std::chrono::duration_cast<std::chrono::seconds>(
                (cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now()).time_since_epoch())
                .count();
        const int64_t offset = *server - local;
        if (std::llabs(offset - clock_offset_.load()) >= 300) {
          clock_offset_.store(offset);
          skew_corrected = true;
          log::Default().FromContext(ctx).Debug(
              "corrected clock skew of AWS requests",
              {"service", std::string(service_.info.name), "offsetSeconds", offset});
          if (attempt < max_attempts + 1) continue;
        }
      }
    }
    const RetryClass cls = ClassifyRetry(err);
    if (cls == RetryClass::kNo || attempt >= max_attempts) return prefix(err);
    int taken = 0;
    if (!quota_.Acquire(cls, &taken)) {
      log::Default().FromContext(ctx).Debug(
          "AWS retry quota exhausted, not retrying",
          {"service", std::string(service_.info.name), "operation", std::string(operation)});
      return prefix(err);
    }
    cost_taken += taken;
    if (Error e = ctx.Sleep(Backoff(attempt, cls, cfg_.Retry.max_backoff, Random01()))) {
      return prefix(e);
    }
  }
}

Result<RawResponse> Transport::Attempt(const Context& ctx, const ResolvedEndpoint& ep,
                                       const std::string& content_type, const std::string& target,
                                       const std::string& body, bool sign, std::string* date_header,
                                       const std::string& invocation_id, int attempt,
                                       int max_attempts) {
  std::string host, path;
  SplitURL(ep.url, &host, &path);

  HttpRequest signed_req;
  signed_req.method = "POST";
  signed_req.path = path;
  signed_req.headers = {
      {"Host", host},
      {"Content-Type", content_type},
      {"Amz-Sdk-Invocation-Id", invocation_id},
      {"Amz-Sdk-Request", Sprintf("attempt=%d; max=%d", attempt, max_attempts)},
  };
  if (!target.empty()) signed_req.headers.emplace_back("X-Amz-Target", target);
  signed_req.body = body;
  if (sign && cfg_.Credentials) {
    Result<CredentialValue> creds = cfg_.Credentials->Retrieve(ctx);
    if (!creds.ok()) {
      // Retried by the credential source itself where that makes sense.
      return NoRetry(Errorf("failed to retrieve credentials: %w", creds.error()));
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(
            (cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now()).time_since_epoch())
            .count() +
        clock_offset_.load();
    VT_RETURN_IF_ERROR(
        Sign(signed_req, creds->keys, ep.signing_region, service_.info.signing_name, now));
  }

  httpclient::Request req;
  req.method = "POST";
  req.url = ep.url.substr(0, ep.url.find("://") + 3) + host + path;
  for (auto& [name, value] : signed_req.headers) {
    if (EqualFold(name, "Host")) continue;  // taken from the URL
    req.header[CanonicalHeaderKey(name)].push_back(value);
  }
  req.header["User-Agent"] = {user_agent_};
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<BytesBody>(body);

  Result<httpclient::Response> resp = cfg_.HTTPClient->Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  httpclient::Response& r = *resp;
  RawResponse out;
  out.status = r.status_code;
  out.request_id = RequestIdOf(r);
  *date_header = std::string(HeaderOf(r.header, "Date"));
  Error read_err = r.body ? ReadWhole(*r.body, r.content_length, &out.body) : nullptr;
  if (r.body) r.body->Close();
  if (read_err) {
    if (Error e = ctx.Err()) return e;
    return Errorf("reading the answer (HTTP status %d): %w", r.status_code, read_err);
  }
  if (r.status_code >= 200 && r.status_code < 300) return out;
  if (service_.protocol == Protocol::kJSON11) {
    return ParseJSONError(r.status_code, HeaderOf(r.header, "X-Amzn-Errortype"), out.request_id,
                          out.body);
  }
  return ParseQueryError(r.status_code, out.request_id, out.body);
}

}  // namespace vt::aws
