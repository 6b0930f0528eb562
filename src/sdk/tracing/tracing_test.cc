/*
 * Checks tracing from configuration to export: sampler choice and rate limits, header parsing and
 * writing, span parentage and status, and set-up from environment variables. Time, environment and
 * exporter are replaced by an injected clock, a map and an in-memory store, so the cases need no
 * sleeping and no collector. The export tests shut the provider down before looking at results,
 * because spans reach the exporter on a worker thread.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/tenant.h"
#include "sdk/tracing/propagator.h"
#include "sdk/tracing/sampler.h"
#include "sdk/tracing/setup.h"
#include "sdk/tracing/testing/memory_exporter.h"
#include "sdk/tracing/tracer.h"

namespace vt::tracing {
namespace {

// Stands in for getenv and gives null for a name that is not in the map. The map sits behind a
// shared_ptr, so copies of the function share it and the returned pointers stay valid while one
// copy lives.
Getenv Env(std::map<std::string, std::string> vars) {
  auto holder = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [holder](const char* name) -> const char* {
    auto it = holder->find(name);
    return it == holder->end() ? nullptr : it->second.c_str();
  };
}

// Pins exact texts. The parameter is printed with six decimals in the error but in short form in
// descriptions, as in 0.500000 against 0.25.
TEST(Sampler, TypesAndErrors) {
  EXPECT_EQ(NewSampler("", 0.5, "", "").error().Message(),
            "invalid Param for const SamplerType - must be 0 or 1: 0.500000");
  EXPECT_EQ(NewSampler("bogus", 1, "", "").error().Message(), "invalid SamplerType type: bogus");
  EXPECT_EQ((*NewSampler("const", 1, "", ""))->Description(), "AlwaysOnSampler");
  EXPECT_EQ((*NewSampler("const", 0, "", ""))->Description(), "AlwaysOffSampler");
  EXPECT_EQ((*NewSampler("probabilistic", 0.25, "", ""))->Description(), "TraceIDRatioBased{0.25}");
  EXPECT_EQ((*NewSampler("rateLimiting", 2, "", ""))->Description(), "RateLimitingSampler{2}");
}

TEST(Sampler, RateLimiterTwoPerSecond) {
  auto t = std::chrono::steady_clock::now();
  // The sampler reads t through this lambda, so changing t is what makes time pass for it.
  RateLimitingSampler s(2, [&] { return t; });
  SamplingParameters p;
  auto sampled = [&] { return s.ShouldSample(p).decision == SamplingDecision::kRecordAndSample; };
  EXPECT_TRUE(sampled());
  EXPECT_TRUE(sampled());
  EXPECT_FALSE(sampled());
  // The first two calls used up the allowance of 2 per second. One second restores both, and the
  // third call after it is refused again.
  t += std::chrono::seconds(1);
  EXPECT_TRUE(sampled());
  EXPECT_TRUE(sampled());
  EXPECT_FALSE(sampled());
}

TEST(Sampler, RemoteStrategyDocuments) {
  RemoteSampler s("", "svc", 1.0);
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{AlwaysOnSampler}");
  ASSERT_TRUE(
      s.ApplyStrategy(
           R"({"strategyType":"PROBABILISTIC","probabilisticSampling":{"samplingRate":0.5}})")
          .ok());
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{TraceIDRatioBased{0.5}}");
  ASSERT_TRUE(
      s.ApplyStrategy(
           R"({"strategyType":"RATE_LIMITING","rateLimitingSampling":{"maxTracesPerSecond":3}})")
          .ok());
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{RateLimitingSampler{3}}");
  // One document is malformed and the other parses but names no strategy. Both must fail and leave
  // the last accepted strategy, 3 traces per second, in force.
  EXPECT_FALSE(s.ApplyStrategy("{").ok());
  EXPECT_FALSE(s.ApplyStrategy("{}").ok());
  EXPECT_EQ(s.Description(), "JaegerRemoteSampler{RateLimitingSampler{3}}");
}

TEST(Propagator, Lists) {
  EXPECT_EQ((*NewTextMapPropagator("w3c,jaeger"))->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "uber-trace-id"}));
  // A blank entry between commas is skipped rather than reported as an unknown name.
  EXPECT_EQ((*NewTextMapPropagator("w3c,,jaeger"))->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "uber-trace-id"}));
  EXPECT_EQ((*NewTextMapPropagator("jaeger"))->Fields(),
            (std::vector<std::string>{"uber-trace-id"}));
  EXPECT_EQ((*NewTextMapPropagator(""))->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "baggage"}));
  // One unknown name fails the whole list, even though w3c before it is valid.
  EXPECT_EQ(NewTextMapPropagator("w3c,b3").error().Message(),
            "unsupported OpenTelemetry propagator: \"b3\"");
}

TEST(Propagator, TraceContextAndJaegerRoundTrip) {
  auto w3c = TraceContextPropagator();
  MapCarrier in;
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  in.Set("tracestate", "vendor=1");
  Context ctx = w3c->Extract(Context(), in);
  const SpanContext& sc = SpanFromContext(ctx)->GetSpanContext();
  ASSERT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.remote);
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_EQ(sc.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  MapCarrier out;
  w3c->Inject(ctx, out);
  // Extracting starts no new span, so injecting the same context writes back the identical ids and
  // flags.
  EXPECT_EQ(out.Get("traceparent"), in.Get("traceparent"));
  EXPECT_EQ(out.Get("tracestate"), "vendor=1");

  // In order: an all-zero trace id, an all-zero span id, the forbidden version ff, upper-case hex
  // digits, an extra field after version 00, and text with no structure. Each must give an invalid
  // context instead of a partly filled one.
  for (const char* bad :
       {"00-00000000000000000000000000000000-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01",
        "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
        "00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01",
        "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", "junk"}) {
    MapCarrier c;
    c.Set("traceparent", bad);
    EXPECT_FALSE(SpanFromContext(w3c->Extract(Context(), c))->GetSpanContext().IsValid()) << bad;
  }

  auto jaeger = JaegerPropagator();
  MapCarrier j;
  // Jaeger ids may come without leading zeros. They are padded on the left, abc to 32 digits and
  // def to 16, and written back at full width.
  j.Set("uber-trace-id", "abc:def:0:1");
  Context jc = jaeger->Extract(Context(), j);
  EXPECT_EQ(SpanFromContext(jc)->GetSpanContext().trace_id.Hex(),
            "00000000000000000000000000000abc");
  MapCarrier jo;
  jaeger->Inject(jc, jo);
  EXPECT_EQ(jo.Get("uber-trace-id"), "00000000000000000000000000000abc:0000000000000def:0:1");
}

TEST(Tracer, SampledSpansExportWithParentAndTenant) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider =
      std::make_shared<SdkTracerProvider>(ParentBased(AlwaysSample()), exporter,
                                          std::vector<Attribute>{StringAttr("service.name", "p")});
  auto tracer = ContextualTracer(provider->GetTracer("p"));
  // The tenant is put on the context before the root starts, because the wrapper reads it from the
  // context passed to Start.
  Context ctx = WithTenantID(Context(), "t1");
  auto [c1, root] =
      tracer->Start(ctx, "sdk.queryData", {SpanKind::kServer, {IntAttr("org_id", 1)}});
  // Starting from c1, which holds root, is what makes root the parent; ctx would have given a
  // second root.
  auto [c2, child] = tracer->Start(c1, "child");
  RecordSpanError(*child, Error::New("boom"));
  // The child ends first, so it is queued first and becomes spans[0] below.
  child->End();
  root->End();
  root->End();  // once only
  // Two spans are far below the default batch of 512 and would otherwise wait for the delay.
  // Shutdown exports them and joins the worker, so the vector can then be read without the
  // exporter's mutex.
  ASSERT_TRUE(provider->Shutdown(Context()).ok());
  ASSERT_EQ(exporter->spans.size(), 2u);
  const SpanData& c = exporter->spans[0];
  const SpanData& r = exporter->spans[1];
  EXPECT_EQ(c.name, "child");
  EXPECT_EQ(c.parent_span_id, r.context.span_id);
  EXPECT_EQ(c.context.trace_id, r.context.trace_id);
  EXPECT_EQ(c.status, StatusCode::kError);
  EXPECT_EQ(c.status_message, "boom");
  // RecordSpanError both sets the status and adds this one event.
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  // The starting context held a tenant but no span, so the root has no parent id.
  EXPECT_FALSE(r.parent_span_id.IsValid());
  bool tenant = false;
  for (const auto& a : r.attributes) tenant |= a.key == "tenant_id";
  EXPECT_TRUE(tenant);
}

TEST(Tracer, UnsampledParentIsFollowedAndNoopCostsNothing) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = std::make_shared<SdkTracerProvider>(ParentBased(AlwaysSample()), exporter,
                                                      std::vector<Attribute>{});
  MapCarrier in;
  // The last field, 00, marks the caller's span as unsampled. ParentBased follows that and does
  // not consult AlwaysSample, which is there for roots.
  in.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  Context parent = TraceContextPropagator()->Extract(Context(), in);
  auto [c, span] = provider->GetTracer("t")->Start(parent, "x");
  EXPECT_FALSE(span->IsRecording());
  // The dropped span keeps the caller's trace id, so the trace stays connected for services
  // further down.
  EXPECT_EQ(span->GetSpanContext().trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  span->End();
  ASSERT_TRUE(provider->Shutdown(Context()).ok());
  EXPECT_TRUE(exporter->spans.empty());

  // The no-op tracer hands back the context's current span; as there is none here, the result is
  // invalid and records nothing.
  auto [nc, ns] = NoopTracerProvider()->GetTracer("t")->Start(Context(), "x");
  EXPECT_FALSE(ns->IsRecording());
  EXPECT_FALSE(ns->GetSpanContext().IsValid());
}

TEST(Setup, ConfigFromEnvironment) {
  auto cfg = TracingConfigFromEnv("p", Env({{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                                            {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "remote"},
                                            {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "x"}}));
  EXPECT_TRUE(cfg.Enabled());
  // The parameter "x" is not a number, and the remote sampler then gets 1.0 instead of an error.
  EXPECT_EQ(cfg.sampler_param, 1.0);
  // No remote service name is set, so the plugin's name is used.
  EXPECT_EQ(cfg.sampler_remote_service, "p");
  EXPECT_EQ(TracingConfigFromEnv("", Env({{"VT_INSTANCE_OTLP_ADDRESS", "a:1"},
                                          {"VT_INSTANCE_OTLP_SAMPLER_TYPE", "remote"}}))
                .sampler_remote_service,
            "vantrel-plugin");
  // Without an address tracing is off, and the sampler type that was set is not carried into the
  // configuration.
  auto off = TracingConfigFromEnv("p", Env({{"VT_INSTANCE_OTLP_SAMPLER_TYPE", "const"}}));
  EXPECT_FALSE(off.Enabled());
  EXPECT_EQ(off.sampler_type, "");
  EXPECT_EQ(off.sampler_param, 0);

  // A parameter without a type is checked as for the const sampler, which takes just 0 or 1, so
  // 0.5 is refused. The message shows the prefix added by each layer it passed through.
  Error err = SetupTracer("p", "1.0", {},
                          Env({{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                               {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}}));
  EXPECT_EQ(
      err.Message(),
      "new trace provider: new otel SamplerType: invalid Param for const SamplerType - must be "
      "0 or 1: 0.500000");
  // The parameter is now valid, so the error that comes back is the propagator's and not the
  // sampler's.
  err = SetupTracer("p", "1.0", {},
                    Env({{"VT_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"},
                         {"VT_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
                         {"VT_INSTANCE_OTLP_PROPAGATION", "b3"}}));
  EXPECT_EQ(err.Message(), "new propagator format: unsupported OpenTelemetry propagator: \"b3\"");
}

}  // namespace
}  // namespace vt::tracing
