// The default handler middleware chain around a handler that does nothing:
// nanoseconds and heap allocations per QueryData call, with tracing off
// (the no-op provider) and on with an unsampled root (a ratio-0 sampler).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "sdk/log/log.h"
#include "sdk/middleware/middlewares.h"
#include "sdk/tracing/tracer.h"

namespace {

// Constant-initialized, so it is ready for allocations made by other static initializers. Relaxed
// order is enough because only the total matters.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Replaces the allocator for the whole program, and the default array form forwards here too. A
// zero size becomes 1 because malloc(0) may return null, which would be taken for exhaustion.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete must hand it to
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vt::middleware {
namespace {

class Nop : public backend::QueryDataHandler {
 public:
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context&, const backend::QueryDataRequest&) override {
    // Copies a shared pointer to a response built once, so the handler itself adds no allocation
    // to the count.
    return resp_;
  }

 private:
  std::shared_ptr<backend::QueryDataResponse> resp_ = backend::NewQueryDataResponse();
};

class NullSink : public log::Sink {
 public:
  // Drops the finished line; work done to build it before this call still counts.
  void Write(std::string_view) override {}
};

class NullExporter : public tracing::SpanExporter {
 public:
  Error Export(const std::vector<tracing::Attribute>&, std::vector<tracing::SpanData>) override {
    return Error();
  }
  Error Shutdown(const Context&) override { return Error(); }
};

void RunChain(benchmark::State& state, std::shared_ptr<tracing::Tracer> tracer) {
  log::SetSink(std::make_shared<NullSink>());
  metrics::Registry registry;
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->QueryDataHandler = std::make_shared<Nop>();
  MiddlewareList mws{NewTenantIDMiddleware(),        NewContextualLoggerMiddleware(),
                     NewTracingMiddleware(tracer),   NewMetricsMiddleware(registry),
                     NewLoggerMiddleware(),          NewHeaderForwardingMiddleware(),
                     NewAlertForwardingMiddleware(), NewHarCaptureMiddleware(),
                     NewErrorSourceMiddleware()};
  // The registry is declared before the chain and so outlives it on return.
  auto chain = *HandlerFromMiddlewares(handlers, mws);
  backend::QueryDataRequest req;
  req.PluginContext.PluginID = "vantrel-redshift-datasource";
  req.PluginContext.OrgID = 1;
  backend::DataSourceInstanceSettings ds;
  ds.UID = "uid";
  ds.Name = "Redshift";
  req.PluginContext.DataSourceInstanceSettings = ds;
  Context ctx;
  // Read after all setup, so building the chain and the request is not counted.
  uint64_t before = g_allocs.load();
  for (auto _ : state) {
    auto r = chain->QueryData(ctx, req);
    benchmark::DoNotOptimize(r);
  }
  // The count covers all threads of the process: 12,000 allocations over 1,000 iterations give 12.
  state.counters["allocs/call"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(state.iterations());
}

void BM_ChainTracingOff(benchmark::State& state) {
  RunChain(state, tracing::NoopTracerProvider()->GetTracer("bench"));
}
BENCHMARK(BM_ChainTracingOff);

void BM_ChainTracingOnUnsampled(benchmark::State& state) {
  // The context passed in has no parent span set here, so the decision falls to the root sampler,
  // whose ratio of 0 samples nothing.
  auto provider = std::make_shared<tracing::SdkTracerProvider>(
      tracing::ParentBased(tracing::TraceIDRatioBased(0)), std::make_shared<NullExporter>(),
      std::vector<tracing::Attribute>{});
  RunChain(state, tracing::ContextualTracer(provider->GetTracer("bench")));
}
BENCHMARK(BM_ChainTracingOnUnsampled);

}  // namespace
}  // namespace vt::middleware
