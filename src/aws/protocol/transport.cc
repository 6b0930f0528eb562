/*
 * Sends one operation as a signed POST and repeats it while the retry rules allow. CallJSON and
 * CallQuery shape the body and headers, Invoke owns the attempt loop, and Attempt does one round
 * trip and turns a bad answer into an error for Invoke to classify. Concurrent calls share the
 * retry quota and the clock offset, both changed atomically; the rest of the state is set in the
 * constructor and read afterwards. An offset learnt by one call is used in signing by the later
 * attempts of the others.
 */
#include "aws/protocol/transport.h"

#include <random>

#include "aws/protocol/error.h"
#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"
#include "core/error_source.h"
#include "core/format.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/time_text.h"
#include "sdk/log/log.h"

namespace vt::aws {

namespace {

constexpr std::string_view kSDKName = "aws-sdk-vantrel-cpp";
constexpr std::string_view kSDKVersion = "1.0.0";

// The first value of a header (any case) of an answer.
std::string_view HeaderOf(const httpclient::Header& header, std::string_view name) {
  // The canonical spelling is tried first; the scan catches keys stored in another case. The
  // returned view points into the header map, so the map must outlive it.
  auto it = header.find(CanonicalHeaderKey(name));
  if (it != header.end() && !it->second.empty()) return it->second.front();
  for (const auto& [k, v] : header) {
    if (EqualFold(k, name) && !v.empty()) return v.front();
  }
  return {};
}

std::string RequestIdOf(const httpclient::Response& resp) {
  // Listed by preference: the first header with a non-empty value gives the id.
  for (std::string_view h : {"X-Amzn-Requestid", "X-Amz-Request-Id", "X-Amz-Id-2"}) {
    std::string_view v = HeaderOf(resp.header, h);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

double Random01() {
  // One engine per thread, so concurrent calls draw numbers without a lock.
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
  // Built once here and reused by all attempts. An item without a value is added as its bare key,
  // with no '/'.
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
  // The empty target makes Attempt leave out X-Amz-Target.
  return Invoke(ctx, action, "application/x-www-form-urlencoded; charset=utf-8", "", body, sign);
}

Result<RawResponse> Transport::Invoke(const Context& ctx, std::string_view operation,
                                      const std::string& content_type, const std::string& target,
                                      const std::string& body, bool sign) {
  // The %w keeps the cause in the chain, so callers can still find the APIError behind the prefix.
  auto prefix = [&](const Error& e) {
    return Errorf("operation error %s: %s, %w", service_.info.name, operation, e);
  };
  if (!cfg_.HTTPClient) return prefix(Error::New("no HTTP client configured"));
  Result<ResolvedEndpoint> ep = ResolveEndpoint(cfg_, service_.info);
  if (!ep.ok()) return prefix(ep.error());

  // A limit of zero or less still allows one attempt.
  const int max_attempts = std::max(1, cfg_.Retry.max_attempts);
  // Made outside the loop so that all attempts of this call carry the same id.
  const std::string invocation_id = NewUUID();
  bool skew_corrected = false;
  int cost_taken = 0;
  for (int attempt = 1;; ++attempt) {
    if (Error e = ctx.Err()) return prefix(e);
    std::string date_header;
    Result<RawResponse> r = Attempt(ctx, *ep, content_type, target, body, sign, &date_header,
                                    invocation_id, attempt, max_attempts);
    if (r.ok()) {
      // Success returns the tokens this call took for its retries, or adds one if it took none, so
      // a drained quota refills as calls succeed. A call that fails in the end gives nothing back.
      quota_.Release(cost_taken > 0 ? cost_taken : 1);
      return r;
    }
    const Error& err = r.error();
    // A clock-skew error is corrected once from the server's Date header
    // and retried at once; it does not count against the quota.
    if (const APIError* api = AsAPIError(err);
        api && sign && !skew_corrected && IsClockSkewCode(api->code())) {
      // The string stays empty when the attempt failed before an answer came, for example on a
      // refused connection.
      std::optional<int64_t> server = ParseHeaderDate(date_header, HeaderDateLayout::kHTTP);
      if (server) {
        const int64_t local =
            std::chrono::duration_cast<std::chrono::seconds>(
                (cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now()).time_since_epoch())
                .count();
        const int64_t offset = *server - local;
        // Compares with the offset already in use, not with zero. With a stored offset of 0 and a
        // server 600 seconds ahead, 600 is stored; a change below 300 seconds is left to
        // ClassifyRetry as an ordinary error.
        if (std::llabs(offset - clock_offset_.load()) >= 300) {
          clock_offset_.store(offset);
          skew_corrected = true;
          log::Default().FromContext(ctx).Debug(
              "corrected clock skew of AWS requests",
              {"service", std::string(service_.info.name), "offsetSeconds", offset});
          // The attempt number still advances. A correction on attempt 3 of 3 therefore runs
          // attempt 4, and a failure there ends the call.
          if (attempt < max_attempts + 1) continue;
        }
      }
    }
    const RetryClass cls = ClassifyRetry(err);
    // Checked before Acquire so that the last failure takes no tokens for a retry that will not
    // happen.
    if (cls == RetryClass::kNo || attempt >= max_attempts) return prefix(err);
    int taken = 0;
    if (!quota_.Acquire(cls, &taken)) {
      log::Default().FromContext(ctx).Debug(
          "AWS retry quota exhausted, not retrying",
          {"service", std::string(service_.info.name), "operation", std::string(operation)});
      return prefix(err);
    }
    // Summed over the retries, so that a later success can return all of them.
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
  // Added before Sign runs, so the target is among the headers handed to it.
  if (!target.empty()) signed_req.headers.emplace_back("X-Amz-Target", target);
  // Credentials are fetched again for each attempt, so a retry can pick up renewed ones. Without a
  // credential source the request goes out unsigned.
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
        Sign(signed_req, body, creds->keys, ep.signing_region, service_.info.signing_name, now));
  }

  httpclient::Request req;
  req.method = "POST";
  // Rebuilt from the same host and path that were signed, because using ep.url directly could lack
  // the final '/' and break the signature. Relies on ep.url containing "://".
  req.url = ep.url.substr(0, ep.url.find("://") + 3) + host + path;
  for (auto& [name, value] : signed_req.headers) {
    if (EqualFold(name, "Host")) continue;  // taken from the URL
    req.header[CanonicalHeaderKey(name)].push_back(value);
  }
  // Set after signing, so the signature does not cover it.
  req.header["User-Agent"] = {user_agent_};
  req.content_length = static_cast<int64_t>(body.size());
  req.body = httpclient::ViewBody(body);

  Result<httpclient::Response> resp = cfg_.HTTPClient->Do(ctx, std::move(req));
  if (!resp.ok()) return resp.error();
  httpclient::Response& r = *resp;
  RawResponse out;
  out.status = r.status_code;
  out.request_id = RequestIdOf(r);
  *date_header = std::string(HeaderOf(r.header, "Date"));
  Error read_err;
  if (r.body) {
    read_err = httpclient::ReadAll(
        *r.body, &out.body, r.content_length > 0 ? static_cast<size_t>(r.content_length) : 0);
    // A body shorter or longer than the declared length is an error even with status 200.
    // ClassifyRetry puts it in kTimeout, so a truncated answer can be retried.
    if (!read_err && r.content_length >= 0 &&
        out.body.size() != static_cast<size_t>(r.content_length)) {
      read_err = kUnexpectedEOF;
    }
  }
  if (r.body) r.body->Close();
  if (read_err) {
    // A cancelled context often shows up as a read failure; reporting the context's own error lets
    // ClassifyRetry see the cancellation.
    if (Error e = ctx.Err()) return e;
    return Errorf("reading the answer (HTTP status %d): %w", r.status_code, read_err);
  }
  // Anything outside 2xx becomes an error, redirects included.
  if (r.status_code >= 200 && r.status_code < 300) return out;
  if (service_.protocol == Protocol::kJSON11) {
    return ParseJSONError(r.status_code, HeaderOf(r.header, "X-Amzn-Errortype"), out.request_id,
                          out.body);
  }
  return ParseQueryError(r.status_code, out.request_id, out.body);
}

}  // namespace vt::aws
