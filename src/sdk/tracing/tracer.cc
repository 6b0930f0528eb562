/*
 * Turns traced work into spans and carries finished ones to an exporter on a background thread.
 * Starting a span asks the provider's sampler for a decision, then returns a context holding
 * either a recording span or one that just carries ids. Ending a recording span moves its data
 * through the provider into a bounded queue, which one worker drains in batches. Tracers and spans
 * hold the provider weakly: once it is gone, no new spans are made and finished ones are
 * discarded. One mutex guards the process-wide provider and default tracer.
 */
#include "sdk/tracing/tracer.h"

#include <chrono>

#include "core/tenant.h"

namespace vt::tracing {
namespace {

class NoopTracer final : public Tracer {
 public:
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string,
                                                  StartOptions) override {
    // The parent's span (or none) stays current: nothing to record.
    return {ctx, SpanFromContext(ctx)};
  }
};

class NoopProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(const std::string&) override { return tracer_; }
  Error Shutdown(const Context&) override { return Error(); }
  bool Recording() const override { return false; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NoopTracer>();
};

class RecordingSpan final : public Span {
 public:
  RecordingSpan(std::weak_ptr<SdkTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}
  // A span released without End is ended here, so a sampled one still gets exported. After an
  // explicit End this does nothing.
  ~RecordingSpan() override { End(); }

  const SpanContext& GetSpanContext() const override { return data_.context; }
  bool IsRecording() const override {
    std::lock_guard<std::mutex> l(mu_);
    return !ended_;
  }
  void SetAttribute(Attribute a) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_) return;
    // The search keeps keys unique and lets an update through at the limit: with 128 attributes
    // present, an existing key gets its new value, while a new key is silently dropped. Attributes
    // given at start do not pass through this check.
    for (auto& existing : data_.attributes) {
      if (existing.key == a.key) {
        existing.value = std::move(a.value);
        return;
      }
    }
    if (data_.attributes.size() < 128) data_.attributes.push_back(std::move(a));
  }
  void AddEvent(std::string name, std::vector<Attribute> attrs) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || data_.events.size() >= 128) return;
    data_.events.push_back({std::move(name), NowUnixNano(), std::move(attrs)});
  }
  void SetStatus(StatusCode code, std::string description) override {
    std::lock_guard<std::mutex> l(mu_);
    if (ended_ || data_.status == StatusCode::kOk) return;  // Ok is final
    data_.status = code;
    // The description is kept for errors alone, so going from error to Ok also clears the old
    // message.
    data_.status_message = code == StatusCode::kError ? std::move(description) : std::string();
  }
  void RecordError(const Error& err) override {
    if (!err) return;
    std::string type(err.impl()->TypeName());
    // AddEvent locks mu_ itself, so it must not be held here: std::mutex is not recursive.
    AddEvent("exception",
             {StringAttr("exception.type", type), StringAttr("exception.message", err.Message())});
  }
  void End() override {
    SpanData done;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (ended_) return;
      ended_ = true;
      data_.end_unix_nano = NowUnixNano();
      // A span that is recorded but not sampled collects data like any other and is discarded
      // here.
      if (!data_.context.IsSampled()) return;
      done = std::move(data_);
    }
    // The hand-over happens after mu_ is released, so the span's lock is never held while waiting
    // for the queue's.
    if (auto p = provider_.lock()) p->OnEnd(std::move(done));
  }

 private:
  std::weak_ptr<SdkTracerProvider> provider_;
  mutable std::mutex mu_;
  SpanData data_;
  bool ended_ = false;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<SdkTracerProvider> p, std::string name)
      : provider_(std::move(p)), name_(std::move(name)) {}

  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  StartOptions opts) override {
    auto p = provider_.lock();
    if (!p) return {ctx, SpanFromContext(ctx)};
    const SpanContext& parent = SpanFromContext(ctx)->GetSpanContext();
    SpanContext sc;
    // A child joins its parent's trace; without a valid parent the span is a root and opens a new
    // trace.
    sc.trace_id = parent.IsValid() ? parent.trace_id : NewTraceID();
    sc.span_id = NewSpanID();
    SamplingParameters params{parent, sc.trace_id, name, opts.kind};
    SamplingResult r = p->sampler().ShouldSample(params);
    sc.trace_state = r.trace_state;
    std::shared_ptr<Span> span;
    if (r.decision == SamplingDecision::kDrop) {
      // The dropped span still gets a fresh id and becomes current, with the sampled flag clear,
      // so spans started below it see an unsampled parent.
      span = NonRecordingSpan(sc);
    } else {
      // The flag must be set before sc is copied into the span data, because End reads it there to
      // decide on export.
      if (r.decision == SamplingDecision::kRecordAndSample) sc.flags |= kFlagSampled;
      SpanData d;
      d.context = sc;
      if (parent.IsValid()) d.parent_span_id = parent.span_id;
      d.name = std::move(name);
      d.kind = opts.kind;
      d.start_unix_nano = NowUnixNano();
      d.attributes = std::move(opts.attributes);
      d.scope = name_;
      span = std::make_shared<RecordingSpan>(p, std::move(d));
    }
    return {ContextWithSpan(ctx, span), span};
  }

 private:
  std::weak_ptr<SdkTracerProvider> provider_;
  std::string name_;
};

class Contextual final : public Tracer {
 public:
  explicit Contextual(std::shared_ptr<Tracer> inner) : inner_(std::move(inner)) {}
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                  StartOptions opts) override {
    auto r = inner_->Start(ctx, std::move(name), std::move(opts));
    if (const std::string* tenant = TenantIDFromContext(ctx)) {
      // Added once the span exists, so the sampler does not see this attribute.
      r.second->SetAttribute(StringAttr("tenant_id", *tenant));
    }
    return r;
  }

 private:
  std::shared_ptr<Tracer> inner_;
};

std::mutex g_mu;
std::shared_ptr<TracerProvider>& ProviderSlot() {
  // Allocated once and never deleted, so the slot outlives static destruction and late callers can
  // still use it.
  static auto* p = new std::shared_ptr<TracerProvider>(NoopTracerProvider());
  return *p;
}
std::shared_ptr<Tracer>& TracerSlot() {
  static auto* t = new std::shared_ptr<Tracer>();
  return *t;
}

}  // namespace

// Wall-clock time since the Unix epoch. It is not monotonic, so a clock adjustment during a span
// shifts its apparent duration.
int64_t NowUnixNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<TracerProvider> NoopTracerProvider() { return std::make_shared<NoopProvider>(); }

// The worker starts inside the initializer list and uses the other members at once, so worker_ has
// to stay the last member declared. max_batch must be at least 1, or Run would never take anything
// off a non-empty queue.
BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                                       std::vector<Attribute> resource, size_t max_queue,
                                       size_t max_batch, std::chrono::milliseconds delay)
    : exporter_(std::move(exporter)),
      resource_(std::move(resource)),
      max_queue_(max_queue),
      max_batch_(max_batch),
      delay_(delay),
      worker_([this] { Run(); }) {}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(Context()); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (stopping_ || queue_.size() >= max_queue_) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Below a full batch the worker is left asleep and picks the span up when its delay runs out.
    if (queue_.size() < max_batch_) return;
  }
  cv_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard<std::mutex> l(mu_);
  return dropped_;
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait_for(l, delay_, [&] { return stopping_ || queue_.size() >= max_batch_; });
    // Each wake-up empties the queue, partial batches included: 1100 spans with a batch size of
    // 512 leave as 512, 512 and 76.
    while (!queue_.empty()) {
      std::vector<SpanData> batch;
      while (!queue_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Unlocked during the export so that ending a span does not wait for the exporter; spans
      // arriving meanwhile are taken by the next pass.
      l.unlock();
      (void)exporter_->Export(resource_, std::move(batch));  // failures drop the batch
      l.lock();
    }
    // Checked with the lock held and the queue empty. OnEnd refuses spans once stopping_ is set,
    // so none can be left behind.
    if (stopping_) return;
  }
}

Error BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // A repeated call after a finished shutdown returns here, so the exporter is not shut down
    // twice.
    if (stopping_ && !worker_.joinable()) return Error();
    stopping_ = true;
  }
  cv_.notify_one();
  // Joining first lets the worker export what is queued before the exporter is closed.
  if (worker_.joinable()) worker_.join();
  return exporter_->Shutdown(ctx);
}

// resource is copied into resource_ before it is moved into the processor; this relies on
// resource_ being declared ahead of processor_.
SdkTracerProvider::SdkTracerProvider(std::shared_ptr<Sampler> sampler,
                                     std::shared_ptr<SpanExporter> exporter,
                                     std::vector<Attribute> resource)
    : sampler_(std::move(sampler)),
      resource_(resource),
      processor_(std::move(exporter), std::move(resource)) {}

// The provider must be owned by a shared_ptr, otherwise shared_from_this throws. The name ends up
// as the scope of every span the tracer records.
std::shared_ptr<Tracer> SdkTracerProvider::GetTracer(const std::string& name) {
  return std::make_shared<SdkTracer>(shared_from_this(), name);
}

Error SdkTracerProvider::Shutdown(const Context& ctx) { return processor_.Shutdown(ctx); }

std::shared_ptr<Tracer> ContextualTracer(std::shared_ptr<Tracer> inner) {
  return std::make_shared<Contextual>(std::move(inner));
}

std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  std::lock_guard<std::mutex> l(g_mu);
  return ProviderSlot();
}

// p must not be null, since DefaultTracer calls through the slot. A default tracer that was
// already created keeps its earlier provider.
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> p) {
  std::lock_guard<std::mutex> l(g_mu);
  ProviderSlot() = std::move(p);
}

std::shared_ptr<Tracer> DefaultTracer() {
  std::lock_guard<std::mutex> l(g_mu);
  auto& t = TracerSlot();
  // Reads the slot directly because GlobalTracerProvider would lock g_mu a second time.
  if (!t) t = ContextualTracer(ProviderSlot()->GetTracer("vantrel-plugin-sdk"));
  return t;
}

// Passing null makes the next DefaultTracer call build a new one from the provider set at that
// time.
void SetDefaultTracer(std::shared_ptr<Tracer> t) {
  std::lock_guard<std::mutex> l(g_mu);
  TracerSlot() = std::move(t);
}

}  // namespace vt::tracing
