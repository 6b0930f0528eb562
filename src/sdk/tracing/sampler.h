// Samplers decide whether a new span is recorded and exported.
//
// Thread-safety: ShouldSample may be called from any thread.
#ifndef VT_SDK_TRACING_SAMPLER_H_
#define VT_SDK_TRACING_SAMPLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "sdk/tracing/span.h"

namespace vt::tracing {

enum class SamplingDecision { kDrop, kRecordOnly, kRecordAndSample };

struct SamplingParameters {
  SpanContext parent;  // invalid for a root span
  TraceID trace_id;
  std::string_view name;
  SpanKind kind = SpanKind::kInternal;
};

struct SamplingResult {
  SamplingDecision decision = SamplingDecision::kDrop;
  std::string trace_state;  // passed through from the parent
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) = 0;
  virtual std::string Description() const = 0;
};

std::shared_ptr<Sampler> AlwaysSample();
std::shared_ptr<Sampler> NeverSample();
// Samples a deterministic share of trace IDs (the lower 63 bits of the ID's
// last eight bytes against fraction * 2^63).
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);
// Follows the parent's sampled flag; roots go to `root`.
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// At most `rate` root spans per second on average, with a burst of
// max(rate, 1).
class RateLimitingSampler final : public Sampler {
 public:
  explicit RateLimitingSampler(double rate, SteadyNow now = nullptr);
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override { return description_; }

 private:
  std::string description_;
  double rps_;
  double balance_;
  double max_balance_;
  std::chrono::steady_clock::time_point last_tick_;
  SteadyNow now_;
  std::mutex mu_;
};

// Fetches its strategy from a Jaeger remote sampling endpoint
// (GET url?service=name, JSON answer) every `interval`, starting with
// trace-ID ratio sampling at `initial_fraction`. Fetch failures keep the
// current strategy.
class RemoteSampler final : public Sampler {
 public:
  RemoteSampler(std::string url, std::string service, double initial_fraction,
                std::chrono::seconds interval = std::chrono::seconds(60));
  ~RemoteSampler() override;
  SamplingResult ShouldSample(const SamplingParameters& p) override;
  std::string Description() const override;
  // Applies a strategy document; exposed for tests.
  Error ApplyStrategy(std::string_view json);

 private:
  void Poll();
  std::string url_, service_;
  std::chrono::seconds interval_;
  mutable std::mutex mu_;
  std::shared_ptr<Sampler> current_;
  CancelFunc stop_;
  Context ctx_;
  std::thread poller_;
};

// The sampler for a type name ("", "const", "probabilistic",
// "rateLimiting", "remote") and parameter.
Result<std::shared_ptr<Sampler>> NewSampler(std::string_view type, double param,
                                            const std::string& remote_url,
                                            const std::string& remote_service);

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_SAMPLER_H_
