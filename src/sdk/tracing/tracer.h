// Tracers and tracer providers.
//
// `SdkTracerProvider` records sampled spans and hands finished ones to a
// batching processor in front of an exporter. `NoopTracerProvider` records
// nothing: its spans only carry the parent's context. The process-wide
// provider is set once at start-up (`SetupTracer`, setup.h).
//
// Thread-safety: tracers and providers may be used from any thread.
#ifndef VT_SDK_TRACING_TRACER_H_
#define VT_SDK_TRACING_TRACER_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "sdk/tracing/sampler.h"
#include "sdk/tracing/span.h"

namespace vt::tracing {

struct SpanEvent {
  std::string name;
  int64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
};

// A finished span as exported.
struct SpanData {
  SpanContext context;
  SpanID parent_span_id;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  int64_t start_unix_nano = 0;
  int64_t end_unix_nano = 0;
  std::vector<Attribute> attributes;
  std::vector<SpanEvent> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
  std::string scope;  // the tracer's name
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; `resource` holds the provider's resource attributes.
  virtual Error Export(const std::vector<Attribute>& resource, std::vector<SpanData> spans) = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
};

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  std::vector<Attribute> attributes;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span whose parent is the current span of `ctx`; returns the
  // context holding the new span, and the span.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                          StartOptions opts = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(const std::string& name) = 0;
  // Flushes and stops; `ctx` bounds the time spent.
  virtual Error Shutdown(const Context& ctx) = 0;
  // Whether this provider was built by SetupTracer (as opposed to a no-op).
  virtual bool Recording() const = 0;
};

std::shared_ptr<TracerProvider> NoopTracerProvider();

// Batches finished spans: up to `max_queue` waiting (more are dropped),
// exported `max_batch` at a time every `delay` or when a batch is full.
class BatchSpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, std::vector<Attribute> resource,
                     size_t max_queue = 2048, size_t max_batch = 512,
                     std::chrono::milliseconds delay = std::chrono::seconds(5));
  ~BatchSpanProcessor();
  void OnEnd(SpanData span);
  // Exports everything queued; stops the worker.
  Error Shutdown(const Context& ctx);
  uint64_t dropped() const;

 private:
  void Run();
  std::shared_ptr<SpanExporter> exporter_;
  std::vector<Attribute> resource_;
  size_t max_queue_, max_batch_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpanData> queue_;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  std::thread worker_;
};

class SdkTracerProvider final : public TracerProvider,
                                public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  SdkTracerProvider(std::shared_ptr<Sampler> sampler, std::shared_ptr<SpanExporter> exporter,
                    std::vector<Attribute> resource);
  std::shared_ptr<Tracer> GetTracer(const std::string& name) override;
  Error Shutdown(const Context& ctx) override;
  bool Recording() const override { return true; }

  Sampler& sampler() { return *sampler_; }
  void OnEnd(SpanData span) { processor_.OnEnd(std::move(span)); }
  const std::vector<Attribute>& resource() const { return resource_; }

 private:
  std::shared_ptr<Sampler> sampler_;
  std::vector<Attribute> resource_;
  BatchSpanProcessor processor_;
};

// Wraps a tracer so that every span started under a context that carries a
// tenant ID gets the attribute "tenant_id".
std::shared_ptr<Tracer> ContextualTracer(std::shared_ptr<Tracer> inner);

// The process-wide provider (a no-op one until set).
std::shared_ptr<TracerProvider> GlobalTracerProvider();
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> p);

// The tracer the request middleware uses: set by SetupTracer, else created
// lazily once over the process-wide provider.
std::shared_ptr<Tracer> DefaultTracer();
void SetDefaultTracer(std::shared_ptr<Tracer> t);

int64_t NowUnixNano();

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_TRACER_H_
