// Tracing set-up from the environment the host gives the plugin.
//
// Thread-safety: SetupTracer and ShutdownTracer run once, at start and end
// of serving; the rest is pure.
#ifndef VT_SDK_TRACING_SETUP_H_
#define VT_SDK_TRACING_SETUP_H_

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/tracing/propagator.h"
#include "sdk/tracing/tracer.h"

namespace vt::tracing {

struct TracingConfig {
  std::string address;
  std::string propagation;
  std::string sampler_type;
  double sampler_param = 0;
  std::string sampler_remote_url;
  std::string sampler_remote_service;
  bool Enabled() const { return !address.empty(); }
};

using Getenv = std::function<const char*(const char*)>;

// Reads "VT_INSTANCE_OTLP_ADDRESS" and its companions. `plugin_id` names
// the remote sampler's service (falling back to "vantrel-plugin").
TracingConfig TracingConfigFromEnv(const std::string& plugin_id, const Getenv& getenv = nullptr);

// Builds a provider for the configuration: a no-op one for an empty
// address, else OTLP/gRPC with batching and a parent-based sampler.
Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const TracingConfig& cfg,
                                                          std::vector<Attribute> attributes);

// Installs the process-wide provider, propagator and default tracer.
// `version` is the plugin's version ("VT_PLUGIN_VERSION" when empty).
Error SetupTracer(const std::string& plugin_id, const std::string& version,
                  std::vector<Attribute> extra, const Getenv& getenv = nullptr);

// Flushes and stops a provider installed by SetupTracer (5 s at most).
void ShutdownTracer();

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_SETUP_H_
