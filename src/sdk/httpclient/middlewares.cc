// The default client middlewares.

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

#include "core/encoding.h"
#include "core/error_source.h"
#include "core/format.h"
#include "sdk/backend/buildinfo/buildinfo.h"
#include "sdk/backend/context_values.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/provider.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/propagator.h"
#include "sdk/tracing/tracer.h"

namespace vt::httpclient {

// `LimitedBody` passes this along as the cause of its read error, so a caller can recognise the
// condition without parsing message text that varies with the limit.
const Error kErrResponseTooLarge = Sentinel("http: response body too large");

namespace {

using RT = std::shared_ptr<RoundTripper>;

RT Func(RoundTripperFunc::Fn fn) { return std::make_shared<RoundTripperFunc>(std::move(fn)); }

std::string Label(const Options& o, const std::string& key) {
  auto it = o.Labels.find(key);
  return it == o.Labels.end() ? std::string() : it->second;
}

// ---- tracing --------------------------------------------------------------

class HeaderCarrier final : public tracing::TextMapCarrier {
 public:
  // Holds a reference to the request's headers, so a carrier must not outlive the request it was
  // made for.
  explicit HeaderCarrier(Header& h) : h_(h) {}
  std::string Get(std::string_view key) const override { return std::string(HeaderGet(h_, key)); }
  void Set(std::string_view key, std::string value) override {
    // Replaces earlier values instead of appending, so a trace header already on the request does
    // not end up with two values.
    h_[CanonicalHeaderKey(key)] = {std::move(value)};
  }

 private:
  Header& h_;
};

// The labels become span attributes once, when the chain is built; each request then copies the
// prepared list into its start options.
RT Tracing(const Options& opts, RT next) {
  std::vector<tracing::Attribute> attrs;
  for (const auto& [k, v] : opts.Labels) attrs.push_back(tracing::StringAttr(k, v));
  return Func([attrs, next](const Context& ctx, Request& req) -> Result<Response> {
    tracing::StartOptions so;
    so.kind = tracing::SpanKind::kClient;
    so.attributes = attrs;
    auto [c, span] = tracing::DefaultTracer()->Start(ctx, "HTTP Outgoing Request", so);
    HeaderCarrier carrier(req.header);
    // Injects from `c`, which carries the new span, rather than from `ctx`, so the receiving
    // service sees this request's span as its parent.
    tracing::GlobalPropagator()->Inject(c, carrier);
    bool recording = span->IsRecording();
    // Copied before the call because later steps receive `req` by mutable reference and may change
    // it. The copies are skipped when the span is not recorded, which also saves redacting the
    // URL.
    std::string method = recording ? req.method : std::string();
    std::string url = recording ? RedactURL(req.url) : std::string();
    // Passing `c` on lets spans started further down the chain nest under this one.
    auto r = next->RoundTrip(c, req);
    if (!recording) {
      span->End();
      return r;
    }
    span->SetAttribute(tracing::StringAttr("http.url", url));
    span->SetAttribute(tracing::StringAttr("http.method", method));
    if (!r.ok()) {
      span->SetStatus(tracing::StatusCode::kError, "request failed");
      span->RecordError(r.error());
    } else {
      // Leaves the attribute out for an unknown length (-1) as well as for an empty body (0).
      if (r->content_length > 0)
        span->SetAttribute(tracing::IntAttr("http.content_length", r->content_length));
      span->SetAttribute(tracing::IntAttr("http.status_code", r->status_code));
      // A status of 400 or more marks just the span as failed; the caller still receives the
      // response as a success result, with its body intact.
      if (r->status_code >= 400) {
        span->SetStatus(tracing::StatusCode::kError,
                        Sprintf("error with HTTP status code %s", std::to_string(r->status_code)));
      }
    }
    // The span ends once the round trip returns, so time spent reading the body afterwards is not
    // part of it.
    span->End();
    return r;
  });
}

// ---- data source metrics ----------------------------------------------------

struct OutgoingMetrics {
  metrics::CounterVec& total;
  metrics::HistogramVec& duration;
  metrics::HistogramVec& size_hist;
  metrics::GaugeVec& size_gauge;
  metrics::GaugeVec& in_flight;
};

OutgoingMetrics& Metrics() {
  // Built once, on first use, under the language's thread-safe static initialisation. The object
  // is never deleted, so requests still finishing while the process exits can keep using it.
  static OutgoingMetrics* m = [] {
    auto& reg = metrics::Registry::Default();
    // The order of these names is a contract with `ChildCache::For`, which passes label values by
    // position. Changing one list without the other files values under the wrong label.
    std::vector<std::string> full = {"datasource_type", "code", "method",
                                     "secure_socks_ds_proxy_enabled", "endpoint"};
    std::vector<std::string> three = {"datasource_type", "secure_socks_ds_proxy_enabled",
                                      "endpoint"};
    return new OutgoingMetrics{
        reg.NewCounterVec("plugins_datasource_request_total",
                          "A counter for outgoing requests for an external data source", full),
        reg.NewHistogramVec(
            "plugins_datasource_request_duration_seconds",
            "histogram of durations of outgoing external data source requests sent from Vantrel",
            full, {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 25, 50, 100}),
        reg.NewHistogramVec("plugins_datasource_response_size_bytes",
                            "histogram of external data source response sizes returned to Vantrel",
                            three, metrics::ExponentialBuckets(128, 2, 27)),
        reg.NewGaugeVec("plugins_datasource_response_size",
                        "gauge of data source response sizes returned to Vantrel in bytes", three),
        reg.NewGaugeVec(
            "plugins_datasource_request_in_flight",
            "A gauge of outgoing external data source requests currently being sent by Vantrel",
            three),
    };
  }();
  return *m;
}

// Counts the bytes read from a body and records them when it is closed.
class CountingBody final : public Body {
 public:
  CountingBody(std::unique_ptr<Body> inner, metrics::Histogram* hist, metrics::Gauge* gauge)
      : inner_(std::move(inner)), hist_(hist), gauge_(gauge) {}
  // A body dropped without an explicit close still gets its size recorded here.
  ~CountingBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    auto n = inner_ ? inner_->Read(buf)
                    : Result<size_t>(Error::New("http: read on closed response body"));
    if (n.ok()) bytes_ += *n;
    return n;
  }
  void Close() override {
    // A null `inner_` marks the closed state, so closing twice, or closing and then destroying,
    // records a single observation.
    if (!inner_) return;
    inner_->Close();
    inner_.reset();
    // Records the bytes that were actually read, not the announced length: closing a 1000-byte
    // body after reading 200 observes 200. The histogram accumulates sizes, while the gauge keeps
    // just the latest one.
    hist_->Observe(static_cast<double>(bytes_));
    gauge_->Set(static_cast<double>(bytes_));
  }

 private:
  std::unique_ptr<Body> inner_;
  metrics::Histogram* hist_;
  metrics::Gauge* gauge_;
  uint64_t bytes_ = 0;
};

std::string LowerMethod(std::string_view m);

// The labelled children one middleware uses, looked up once per label
// combination (children live as long as their vectors: the process).
class ChildCache {
 public:
  struct PerEndpoint {
    metrics::Gauge* in_flight;
    metrics::Histogram* size_hist;
    metrics::Gauge* size_gauge;
  };
  struct PerCall {
    metrics::Counter* total;
    metrics::Histogram* duration;
  };
  // The key is the endpoint alone because each cache belongs to one built middleware, whose type
  // and proxy values never change. The returned reference stays valid after the lock is released:
  // map nodes do not move on insertion, and entries are never erased.
  PerEndpoint& For(const std::string& type, const std::string& proxy, const std::string& endpoint) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = endpoints_.find(endpoint);
    if (it != endpoints_.end()) return it->second;
    std::vector<std::string> three = {type, proxy, endpoint};
    OutgoingMetrics& m = Metrics();
    return endpoints_
        .emplace(endpoint, PerEndpoint{&m.in_flight.WithLabelValues(three),
                                       &m.size_hist.WithLabelValues(three),
                                       &m.size_gauge.WithLabelValues(three)})
        .first->second;
  }
  PerCall& For(const std::string& type, const std::string& proxy, const std::string& endpoint,
               int code, const std::string& method) {
    std::lock_guard<std::mutex> l(mu_);
    // The key holds the method as sent, while the label holds it in lower case. "GET" and "get"
    // therefore take two entries here that share one label combination.
    auto key = std::make_tuple(endpoint, code, method);
    auto it = calls_.find(key);
    if (it != calls_.end()) return it->second;
    std::vector<std::string> full = {type, std::to_string(code), LowerMethod(method), proxy,
                                     endpoint};
    OutgoingMetrics& m = Metrics();
    return calls_
        .emplace(key, PerCall{&m.total.WithLabelValues(full), &m.duration.WithLabelValues(full)})
        .first->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, PerEndpoint> endpoints_;
  std::map<std::tuple<std::string, int, std::string>, PerCall> calls_;
};

std::string LowerMethod(std::string_view m) {
  // An empty method counts as GET, so it is labelled "get".
  std::string s(m.empty() ? "GET" : m);
  for (char& c : s) c = static_cast<char>(std::tolower(c));
  return s;
}

// ---- response limit -----------------------------------------------------------

const ContextKey<int64_t> kResponseLimitKey{"httpclient.response-limit"};

// Passes through up to `limit_` bytes, then decides between a clean end and an error by asking for
// one more byte. With a limit of 10, a 10-byte body ends normally because the probe returns 0; an
// 11-byte body delivers its first 10 bytes and then fails. The reader must therefore treat data as
// incomplete until it sees the end of the stream.
class LimitedBody final : public Body {
 public:
  LimitedBody(std::unique_ptr<Body> inner, int64_t limit, std::string uid, std::string name)
      : inner_(std::move(inner)),
        limit_(limit),
        left_(limit),
        uid_(std::move(uid)),
        name_(std::move(name)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ > 0) {
      // Clamping the request to what is left keeps `left_` from going below zero, so the probe
      // below starts exactly at the limit.
      size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
      auto n = inner_->Read(buf.first(want));
      if (n.ok()) left_ -= static_cast<int64_t>(*n);
      return n;
    }
    // At the limit: one more byte means the body is too large.
    char probe;
    auto n = inner_->Read(std::span<char>(&probe, 1));
    // The end of the stream and errors from the wrapped body pass through unchanged; just a real
    // extra byte counts as too large.
    if (!n.ok() || *n == 0) return n;
    // A caller may go on reading after the error, and this flag keeps the warning to one per body.
    if (!warned_) {
      warned_ = true;
      log::Default().Warn(
          "downstream response body exceeded limit",
          {"datasource_uid", uid_, "datasource_name", name_, "limit_bytes", limit_});
    }
    return WrapWithMessage(
        Sprintf("error: %s, response limit is set to: %d", kErrResponseTooLarge.Message(), limit_),
        {kErrResponseTooLarge});
  }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Body> inner_;
  int64_t limit_, left_;
  std::string uid_, name_;
  bool warned_ = false;
};

// Accepts a value only if the whole text is a positive decimal number: "1048576" is used, while
// "10MB", "-5" and an unset variable give 0, meaning no limit from here. A number too large for
// the type is clamped to the maximum by `strtoll`.
int64_t EnvResponseLimit() {
  const char* v = std::getenv("VT_DATAPROXY_RESPONSE_LIMIT");
  if (!v || !*v) return 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  return (end && *end == 0 && n > 0) ? n : 0;
}

}  // namespace

// Sets a limit for requests made with the returned context. A positive value wins over the other
// sources in `ResponseLimitMiddleware`; zero or a negative value does not lift the limit but falls
// through to the next source.
Context WithResponseLimit(const Context& ctx, int64_t limit) {
  return ctx.WithValue(kResponseLimitKey, limit);
}

// Keeps ASCII letters, digits and underscores, turns spaces into underscores and drops the rest.
// Digits are also dropped until something has been kept, so the result never starts with one: "1st
// my-db" becomes "st_mydb".
Result<std::string> SanitizeLabelName(std::string_view name) {
  if (name.empty()) return Error::New("label name cannot be empty");
  std::string out;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || (c >= '0' && c <= '9' && !out.empty())) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('_');
    }
  }
  // Reached when no character survived, as with "123" or "--".
  if (out.empty()) return Errorf("label name only contains invalid chars: %q", name);
  return out;
}

std::shared_ptr<Middleware> TracingMiddleware() {
  return NamedMiddlewareFunc(std::string(kTracingMiddlewareName), Tracing);
}

std::shared_ptr<Middleware> DataSourceMetricsMiddleware() {
  Metrics();  // registered up front
  return NamedMiddlewareFunc(
      std::string(kDataSourceMetricsMiddlewareName), [](const Options& opts, RT next) -> RT {
        auto it = opts.Labels.find("datasource_type");
        // Without this label there is nothing to file the metrics under, so `next` is returned as
        // it is and requests pay for no extra layer.
        if (it == opts.Labels.end()) return next;
        auto ds_type = SanitizeLabelName(it->second);
        if (!ds_type.ok()) {
          log::Default().Error("failed to sanitize datasource type", {"error", ds_type.error()});
          return next;
        }
        std::string proxy = opts.ProxyOptions && opts.ProxyOptions->Enabled ? "true" : "false";
        // One cache per built chain, held by shared pointer because the function object must be
        // copyable while the cache contains a mutex.
        auto cache = std::make_shared<ChildCache>();
        return Func([type = *ds_type, proxy, next, cache](const Context& ctx,
                                                          Request& req) -> Result<Response> {
          std::string endpoint = backend::EndpointFromContext(ctx);
          ChildCache::PerEndpoint& pe = cache->For(type, proxy, endpoint);
          pe.in_flight->Inc();
          auto start = Clock::now();
          auto r = next->RoundTrip(ctx, req);
          // Decremented before the result is examined, so failed and successful trips both balance
          // the increment. Reading the body does not count as in flight.
          pe.in_flight->Dec();
          // A failed trip has no status code to use as a label, so it appears in neither the
          // request counter nor the duration histogram.
          if (!r.ok()) return r;
          ChildCache::PerCall& pc = cache->For(type, proxy, endpoint, r->status_code, req.method);
          pc.total->Inc();
          pc.duration->Observe(std::chrono::duration<double>(Clock::now() - start).count());
          // After 101 (switching protocols) the stream belongs to the new protocol, so its bytes
          // are not measured as a response size.
          if (r->status_code != 101 && r->body) {
            r->body =
                std::make_unique<CountingBody>(std::move(r->body), pe.size_hist, pe.size_gauge);
          }
          return r;
        });
      });
}

std::shared_ptr<Middleware> BasicAuthenticationMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kBasicAuthenticationMiddlewareName), [](const Options& opts, RT next) -> RT {
        if (!opts.BasicAuth) return next;
        // Encoded once, when the chain is built, and then reused for each request.
        std::string value =
            "Basic " + Base64Encode(opts.BasicAuth->User + ":" + opts.BasicAuth->Password);
        return Func([value, next](const Context& ctx, Request& req) {
          // The second test catches a header that is present but empty: a request can set a blank
          // Authorization to keep the configured credentials from being added.
          if (req.HeaderValue("Authorization").empty() && !req.header.count("Authorization")) {
            req.SetHeader("Authorization", value);
          }
          return next->RoundTrip(ctx, req);
        });
      });
}

std::shared_ptr<Middleware> CustomHeadersMiddleware() {
  return NamedMiddlewareFunc(std::string(kCustomHeadersMiddlewareName),
                             [](const Options& opts, RT next) -> RT {
                               if (opts.Header.empty()) return next;
                               // Canonical names make differently spelled duplicates collapse, and
                               // the later one in map order wins: with both "X-Id" and "x-id"
                               // configured, the values of "x-id" are kept, since upper case sorts
                               // first.
                               Header custom;
                               for (const auto& [k, v] : opts.Header)
                                 custom[CanonicalHeaderKey(k)] = v;
                               return Func([custom, next](const Context& ctx, Request& req) {
                                 for (const auto& [k, v] : custom) {
                                   // Host goes into its own request field, which overrides the
                                   // host taken from the URL, and just the first value is used.
                                   if (k == "Host") {
                                     if (!v.empty()) req.host = v.front();
                                   } else {
                                     // Replaces the request's own values for that name, unlike the
                                     // basic authentication step, which gives way to them.
                                     req.header[k] = v;
                                   }
                                 }
                                 return next->RoundTrip(ctx, req);
                               });
                             });
}

std::shared_ptr<Middleware> UserAgentMiddleware() {
  // Read once, when the middleware is created. If it fails, `suffix` stays empty, and that is what
  // makes the factory below skip the layer.
  auto info = buildinfo::GetBuildInfo();
  std::string suffix;
  if (!info.ok()) {
    log::Default().Debug(
        "failed to get plugin build info, HTTP requests will not have a user agent set",
        {"error", info.error()});
  } else {
    suffix = " " + info->PluginID + "/" + info->Version;
  }
  return NamedMiddlewareFunc(
      std::string(kUserAgentMiddlewareName), [suffix](const Options&, RT next) -> RT {
        if (suffix.empty()) return next;
        return Func([suffix, next](const Context& ctx, Request& req) {
          // A User-Agent already on the request is kept. Otherwise, with an unknown agent and a
          // plugin "my-ds" at 1.2.0, the header becomes "Vantrel my-ds/1.2.0".
          if (!req.header.count("User-Agent")) {
            backend::UserAgent ua = backend::UserAgentFromContext(ctx);
            req.SetHeader("User-Agent",
                          (ua.IsUnknown() ? std::string("Vantrel") : ua.String()) + suffix);
          }
          return next->RoundTrip(ctx, req);
        });
      });
}

std::shared_ptr<Middleware> ErrorSourceMiddleware() {
  return NamedMiddlewareFunc(
      std::string(kErrorSourceMiddlewareName), [](const Options&, RT next) -> RT {
        return Func([next](const Context& ctx, Request& req) -> Result<Response> {
          auto r = next->RoundTrip(ctx, req);
          // Relabels just failed round trips. A response with an error status such as 502 is a
          // success result here and passes through untouched.
          if (!r.ok() && IsDownstreamHTTPError(r.error())) return DownstreamError(r.error());
          return r;
        });
      });
}

// The parameter is the last resort. For each request the first positive value wins, in this order:
// context, Vantrel configuration, environment, parameter. With nothing in the first two, 5000 in
// the environment and a parameter of 100, the limit is 5000.
std::shared_ptr<Middleware> ResponseLimitMiddleware(int64_t limit) {
  return NamedMiddlewareFunc(
      std::string(kResponseLimitMiddlewareName), [limit](const Options& opts, RT next) -> RT {
        std::string uid = Label(opts, "datasource_uid");
        std::string name = Label(opts, "datasource_name");
        // The process environment is read once, when the client is built.
        int64_t env_limit = EnvResponseLimit();
        return Func([limit, env_limit, uid, name, next](const Context& ctx,
                                                        Request& req) -> Result<Response> {
          int64_t l = 0;
          if (const int64_t* o = ctx.Value(kResponseLimitKey); o && *o > 0) l = *o;
          if (l <= 0) l = backend::VantrelConfigFromContext(ctx).ResponseLimit();
          if (l <= 0) l = env_limit;
          if (l <= 0) l = limit;
          auto r = next->RoundTrip(ctx, req);
          // No positive limit from any source means unlimited, so the body is left unwrapped. A
          // 101 stream is also left alone, since it can stay open and carry arbitrary amounts of
          // data.
          if (!r.ok() || l < 1 || r->status_code == 101 || !r->body) return r;
          // The limit is enforced while the body is read, so an oversized response still succeeds
          // here and fails later in `Read`, whatever length it announced.
          r->body = std::make_unique<LimitedBody>(std::move(r->body), l, uid, name);
          return r;
        });
      });
}

MiddlewareList DefaultMiddlewares() {
  // Each call creates new middleware objects. The 0 given to the response limit adds no built-in
  // cap, so bodies are limited only when the context, the configuration or the environment asks
  // for it.
  return {TracingMiddleware(),       DataSourceMetricsMiddleware(), BasicAuthenticationMiddleware(),
          CustomHeadersMiddleware(), UserAgentMiddleware(),         ContextualMiddleware(),
          ErrorSourceMiddleware(),   ResponseLimitMiddleware(0)};
}

}  // namespace vt::httpclient
