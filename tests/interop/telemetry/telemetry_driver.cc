// Emits the plugin's telemetry for the independent peers in
// telemetry_test.js: the Prometheus text of a registry ("metrics"), or spans
// exported over OTLP/gRPC that continue a host-propagated trace ("traces").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/tenant.h"
#include "sdk/metrics/registry.h"
#include "sdk/tracing/propagator.h"
#include "sdk/tracing/setup.h"

using namespace vt;  // NOLINT(google-build-using-namespace): a small driver

namespace {

// Fills the default registry with fixed values, so the peer can check exact numbers, and prints
// the exposition text to stdout. Nothing is printed when gathering fails; the exit status is then
// 1.
int Metrics() {
  auto& reg = metrics::Registry::Default();
  auto& requests = reg.NewCounterVec(metrics::FQName("vantrel", "plugin", "request_total"),
                                     "The total amount of plugin requests",
                                     {"endpoint", "status", "status_source"});
  requests.WithLabelValues({"queryData", "ok", "plugin"}).Add(3);
  // The label holds a double quote, a backslash and a newline, the three characters that the
  // Prometheus text format requires to be escaped in label values.
  requests.WithLabelValues({"callResource", "error", "weird \"value\"\\\nline"}).Inc();
  auto& h = reg.NewHistogramVec("grpc_server_handling_seconds", "Histogram of response latency",
                                {"grpc_method"}, metrics::DefBuckets());
  // The two observations should show up as a count of 2 and a sum of 2.003.
  h.WithLabelValues({"QueryData"}).Observe(0.003);
  h.WithLabelValues({"QueryData"}).Observe(2);
  reg.NewGauge("plugin_active_instances", "The number of active plugin instances").Set(2);
  auto text = reg.GatherText();
  if (!text.ok()) return 1;
  std::fwrite(text->data(), 1, text->size(), stdout);
  return 0;
}

int Traces(const char* address, const char* traceparent) {
  // The settings go into the environment before SetupTracer runs; the final 1 replaces values
  // inherited from the caller.
  setenv("VT_INSTANCE_OTLP_ADDRESS", address, 1);
  setenv("VT_INSTANCE_OTLP_SAMPLER_TYPE", "const", 1);
  setenv("VT_INSTANCE_OTLP_SAMPLER_PARAM", "1", 1);
  if (Error err = tracing::SetupTracer("vantrel-redshift-datasource", "2.5.8",
                                       {tracing::StringAttr("deployment", "test")})) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  tracing::MapCarrier md;
  md.Set("traceparent", traceparent);
  // The extracted context carries the host's trace, so the root span started from it joins that
  // trace instead of opening a new one.
  Context ctx = tracing::GlobalPropagator()->Extract(Context(), md);
  ctx = vt::WithTenantID(ctx, "tenant-7");
  auto tracer = tracing::DefaultTracer();
  auto [c1, root] = tracer->Start(ctx, "sdk.queryData",
                                  {tracing::SpanKind::kServer,
                                   {tracing::StringAttr("plugin_id", "vantrel-redshift-datasource"),
                                    tracing::IntAttr("org_id", 1)}});
  // Starting from c1, not ctx, makes this span a child of the root.
  auto [c2, child] = tracer->Start(c1, "redshift.query");
  tracing::RecordSpanError(*child, Error::New("statement failed"));
  child->End();
  root->SetAttribute(tracing::StringAttr("request_status", "error"));
  root->End();
  // Comes after both spans have ended, since only ended spans are exported and the process exits
  // right after.
  tracing::ShutdownTracer();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "metrics") return Metrics();
  // A wrong argument count for traces falls through to the usage text and status 2.
  if (mode == "traces" && argc == 4) return Traces(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s metrics | traces HOST:PORT TRACEPARENT\n", argv[0]);
  return 2;
}
