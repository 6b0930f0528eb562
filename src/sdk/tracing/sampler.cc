/*
 * Decides whether a new span is kept: by a fixed answer, by trace ID, by the parent's flag, by
 * rate, or by a strategy polled over HTTP. NewSampler maps a configured type to one of these. The
 * rate limiter guards its balance with a mutex, and the remote sampler has a background thread
 * that swaps current_ under a lock while ShouldSample reads it. Whatever the decision, the
 * parent's trace_state goes into the result.
 */
#include "sdk/tracing/sampler.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/json.h"

namespace vt::tracing {
namespace {

class Fixed final : public Sampler {
 public:
  Fixed(bool on) : on_(on) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    return {on_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
            p.parent.trace_state};
  }
  std::string Description() const override { return on_ ? "AlwaysOnSampler" : "AlwaysOffSampler"; }

 private:
  bool on_;
};

class Ratio final : public Sampler {
 public:
  explicit Ratio(double f)
      : threshold_(static_cast<uint64_t>(f * 9223372036854775808.0)),
        description_(Sprintf("TraceIDRatioBased{%g}", f)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // The last eight bytes are read big-endian and shifted, so x lies between 0 and 2^63 - 1. For
    // a fraction of 0.5 the threshold is 2^62, which samples the IDs whose byte 8 is below 0x80.
    // The ID alone decides, so services using the same fraction agree on a trace.
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = x << 8 | p.trace_id.bytes[i];
    x >>= 1;
    return {x < threshold_ ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
            p.parent.trace_state};
  }
  std::string Description() const override { return description_; }

 private:
  uint64_t threshold_;
  std::string description_;
};

class Parent final : public Sampler {
 public:
  explicit Parent(std::shared_ptr<Sampler> root) : root_(std::move(root)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) override {
    // A valid parent settles the matter without asking root_, so child spans use up nothing of a
    // rate limiter placed there.
    if (p.parent.IsValid()) {
      return {p.parent.IsSampled() ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
              p.parent.trace_state};
    }
    return root_->ShouldSample(p);
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() + "}";
  }

 private:
  std::shared_ptr<Sampler> root_;
};

size_t CollectBody(char* ptr, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  // Returning less than the size offered makes libcurl abort the transfer, so an oversized answer
  // counts as a failed fetch.
  if (body->size() + size * n > (1 << 20)) return 0;  // a strategy is small
  body->append(ptr, size * n);
  return size * n;
}

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() { return std::make_shared<Fixed>(true); }
std::shared_ptr<Sampler> NeverSample() { return std::make_shared<Fixed>(false); }

std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) {
  if (fraction >= 1) return AlwaysSample();
  // Written as a negation so that NaN becomes 0 too; converting NaN to an integer in Ratio would
  // be undefined behaviour.
  if (!(fraction > 0)) fraction = 0;
  return std::make_shared<Ratio>(fraction);
}

std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root) {
  return std::make_shared<Parent>(std::move(root));
}

RateLimitingSampler::RateLimitingSampler(double rate, SteadyNow now)
    : description_(Sprintf("RateLimitingSampler{%g}", rate)),
      rps_(rate),
      balance_(std::max(rate, 1.0)),
      max_balance_(std::max(rate, 1.0)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })) {
  // Set in the body because last_tick_ is declared before now_ and would otherwise be initialised
  // before the clock exists.
  last_tick_ = now_();
}

SamplingResult RateLimitingSampler::ShouldSample(const SamplingParameters& p) {
  std::lock_guard<std::mutex> l(mu_);
  auto take = [&] {
    if (balance_ >= 1) {
      balance_ -= 1;
      return true;
    }
    return false;
  };
  bool sample = take();
  // The clock is read only when the balance runs short. At rate 2, two spans empty the balance; a
  // third one 0.5 s after last_tick_ gains 0.5 * 2 = 1 and passes. A refill too small for a sample
  // is kept, so fractions add up over calls.
  if (!sample) {
    auto now = now_();
    double elapsed = std::chrono::duration<double>(now - last_tick_).count();
    balance_ = std::min(balance_ + elapsed * rps_, max_balance_);
    last_tick_ = now;
    sample = take();
  }
  return {sample ? SamplingDecision::kRecordAndSample : SamplingDecision::kDrop,
          p.parent.trace_state};
}

RemoteSampler::RemoteSampler(std::string url, std::string service, double initial_fraction,
                             std::chrono::seconds interval)
    : url_(std::move(url)),
      service_(std::move(service)),
      interval_(interval),
      current_(TraceIDRatioBased(initial_fraction)) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  ctx_ = ctx;
  stop_ = cancel;
  // Started last, since Poll uses the other members at once. With an empty URL there is no thread,
  // and the initial fraction holds until ApplyStrategy is called.
  if (!url_.empty()) poller_ = std::thread([this] { Poll(); });
}

RemoteSampler::~RemoteSampler() {
  // Cancel before joining, or Poll would go on looping. A request already running is not
  // interrupted, so the join may have to wait for it.
  stop_();
  if (poller_.joinable()) poller_.join();
}

SamplingResult RemoteSampler::ShouldSample(const SamplingParameters& p) {
  std::shared_ptr<Sampler> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The copy lets the decision run outside the lock and keeps a sampler alive that is replaced
    // meanwhile.
    s = current_;
  }
  return s->ShouldSample(p);
}

std::string RemoteSampler::Description() const {
  std::lock_guard<std::mutex> l(mu_);
  return "JaegerRemoteSampler{" + current_->Description() + "}";
}

Error RemoteSampler::ApplyStrategy(std::string_view json) {
  VT_ASSIGN_OR_RETURN(auto doc, JsonDocument::Parse(json));
  JsonValue root = doc.root();
  std::shared_ptr<Sampler> next;
  std::string type = root["strategyType"].StringOr();
  // An answer may hold several sections. The probabilistic one wins unless the type is
  // RATE_LIMITING; next comes the rate limit, then the default probability for operations. A
  // missing number counts as 0. current_ changes only at the end, so an error leaves it alone.
  if (JsonValue pr = root["probabilisticSampling"]; pr.IsObject() && type != "RATE_LIMITING") {
    next = TraceIDRatioBased(pr["samplingRate"].DoubleOr(0));
  } else if (JsonValue rl = root["rateLimitingSampling"]; rl.IsObject()) {
    next = std::make_shared<RateLimitingSampler>(rl["maxTracesPerSecond"].DoubleOr(0));
  } else if (JsonValue op = root["operationSampling"]; op.IsObject()) {
    next = TraceIDRatioBased(op["defaultSamplingProbability"].DoubleOr(0));
  } else {
    return Error::New("unknown sampling strategy");
  }
  std::lock_guard<std::mutex> l(mu_);
  current_ = std::move(next);
  return Error();
}

void RemoteSampler::Poll() {
  while (!ctx_.Done()) {
    CURL* curl = curl_easy_init();
    if (curl) {
      char* esc = curl_easy_escape(curl, service_.c_str(), static_cast<int>(service_.size()));
      std::string url =
          url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "service=" + (esc ? esc : "");
      curl_free(esc);
      std::string body;
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      long code = 0;
      // A 404 also gives CURLE_OK, so the status code needs its own check.
      if (curl_easy_perform(curl) == CURLE_OK &&
          curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 200) {
        (void)ApplyStrategy(body);  // a bad answer keeps the current strategy
      }
      curl_easy_cleanup(curl);
    }
    if (ctx_.Sleep(interval_)) return;
  }
}

Result<std::shared_ptr<Sampler>> NewSampler(std::string_view type, double param,
                                            const std::string& remote_url,
                                            const std::string& remote_service) {
  if (type.empty() || type == "const") {
    if (param >= 1) return AlwaysSample();
    if (param <= 0) return NeverSample();
    return Errorf("invalid Param for const SamplerType - must be 0 or 1: %f", param);
  }
  if (type == "probabilistic") return TraceIDRatioBased(param);
  if (type == "rateLimiting") {
    return std::shared_ptr<Sampler>(std::make_shared<RateLimitingSampler>(param));
  }
  if (type == "remote") {
    return std::shared_ptr<Sampler>(
        std::make_shared<RemoteSampler>(remote_url, remote_service, param));
  }
  return Errorf("invalid SamplerType type: %s", type);
}

}  // namespace vt::tracing
