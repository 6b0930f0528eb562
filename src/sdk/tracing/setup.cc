/*
 * Reads the tracing settings from environment variables and installs tracing for the process.
 * SetupTracer turns the settings into a config, builds the provider with its exporter and sampler,
 * then the propagator, and only after that sets the global objects. An empty address turns tracing
 * off, and a no-op provider is installed instead. ShutdownTracer takes the global provider, if it
 * is recording, and gives it a limited time to flush.
 */
#include "sdk/tracing/setup.h"

#include <cctype>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/format.h"
#include "core/input_error.h"
#include "core/text.h"
#include "sdk/log/log.h"
#include "sdk/tracing/otlp_exporter.h"

namespace vt::tracing {
namespace {

std::string Env(const Getenv& getenv, const char* name) {
  // An empty getenv function means the process environment. Callers cannot tell an unset variable
  // from an empty one.
  const char* v = getenv ? getenv(name) : std::getenv(name);
  return v ? v : "";
}

// OTEL_RESOURCE_ATTRIBUTES: comma-separated key=value pairs, values
// percent-decoded; malformed pairs are skipped.
std::vector<Attribute> ResourceFromEnv(const Getenv& getenv) {
  std::vector<Attribute> out;
  std::string raw = Env(getenv, "OTEL_RESOURCE_ATTRIBUTES");
  if (raw.empty()) return out;
  for (const auto& pair : Split(raw, ",")) {
    auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string key(TrimSpace(std::string_view(pair).substr(0, eq)));
    std::string val(TrimSpace(std::string_view(pair).substr(eq + 1)));
    if (key.empty()) continue;
    std::string dec;
    for (size_t i = 0; i < val.size(); ++i) {
      // Decoding comes after the split, so an encoded comma stays inside its value: "a%2Cb"
      // becomes "a,b". A '%' without two hex digits after it, as in "50%", is kept as it stands.
      if (val[i] == '%' && i + 2 < val.size() &&
          std::isxdigit(static_cast<unsigned char>(val[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(val[i + 2]))) {
        dec.push_back(static_cast<char>(std::strtol(val.substr(i + 1, 2).c_str(), nullptr, 16)));
        i += 2;
      } else {
        dec.push_back(val[i]);
      }
    }
    out.push_back(StringAttr(key, dec));
  }
  return out;
}

}  // namespace

TracingConfig TracingConfigFromEnv(const std::string& plugin_id, const Getenv& getenv) {
  TracingConfig cfg;
  cfg.address = Env(getenv, "VT_INSTANCE_OTLP_ADDRESS");
  // Without an address nothing else is read, so bad values in the other variables cause no
  // warnings while tracing is off.
  if (cfg.address.empty()) return cfg;
  cfg.propagation = Env(getenv, "VT_INSTANCE_OTLP_PROPAGATION");
  cfg.sampler_type = Env(getenv, "VT_INSTANCE_OTLP_SAMPLER_TYPE");
  cfg.sampler_remote_url = Env(getenv, "VT_INSTANCE_OTLP_SAMPLER_REMOTE_URL");
  std::string param = Env(getenv, "VT_INSTANCE_OTLP_SAMPLER_PARAM");
  char* end = nullptr;
  double v = param.empty() ? 0 : std::strtod(param.c_str(), &end);
  // The whole text must be a number: "0.5x" stops strtod one character early and falls back to
  // 1.0, as an empty parameter does. With the const or the empty sampler type, 1.0 samples
  // everything.
  if (param.empty() || end != param.c_str() + param.size()) {
    Error err = NumberSyntaxError(param);
    log::Default().Warn("Could not parse sampler param to float, defaulting to 1.0",
                        {"samplerParam", param, "error", err});
    v = 1.0;
  }
  cfg.sampler_param = v;
  if (cfg.sampler_type == "remote") {
    if (plugin_id.empty()) {
      log::Default().Warn("Could not get build info for remote sampler service name",
                          {"error", Error::New("plugin ID is missing")});
      cfg.sampler_remote_service = "vantrel-plugin";
    } else {
      cfg.sampler_remote_service = plugin_id;
    }
  }
  return cfg;
}

Result<std::shared_ptr<TracerProvider>> NewTracerProvider(const TracingConfig& cfg,
                                                          std::vector<Attribute> attributes) {
  if (!cfg.Enabled()) return NoopTracerProvider();
  auto exporter = NewOtlpGrpcExporter(cfg.address);
  if (!exporter.ok()) return Errorf("new otel exporter: %w", exporter.error());
  auto sampler = NewSampler(cfg.sampler_type, cfg.sampler_param, cfg.sampler_remote_url,
                            cfg.sampler_remote_service);
  if (!sampler.ok()) return Errorf("new otel SamplerType: %w", sampler.error());
  // The list runs from the caller's attributes through these fixed ones to those from the
  // environment. Duplicate keys are not merged here.
  attributes.push_back(StringAttr("process.runtime.name", "c++"));
  attributes.push_back(StringAttr("process.runtime.description", "C++20 (g++)"));
  attributes.push_back(StringAttr("telemetry.sdk.name", "vantrel-tracing"));
  attributes.push_back(StringAttr("telemetry.sdk.language", "cpp"));
  for (auto& a : ResourceFromEnv(nullptr)) attributes.push_back(std::move(a));
  // The configured sampler decides only for spans without a valid parent; the others follow the
  // parent's flag.
  return std::shared_ptr<TracerProvider>(std::make_shared<SdkTracerProvider>(
      ParentBased(std::move(*sampler)), std::move(*exporter), std::move(attributes)));
}

Error SetupTracer(const std::string& plugin_id, const std::string& version,
                  std::vector<Attribute> extra, const Getenv& getenv) {
  TracingConfig cfg = TracingConfigFromEnv(plugin_id, getenv);
  if (!cfg.Enabled()) {
    SetGlobalTracerProvider(NoopTracerProvider());
    // Set even with tracing off, so that a trace context extracted from an incoming call can still
    // be injected into outgoing ones.
    SetGlobalPropagator(TraceContextPropagator());
    return Error();
  }
  std::vector<Attribute> attrs;
  attrs.push_back(StringAttr("service.name", plugin_id));
  attrs.push_back(
      StringAttr("service.version", version.empty() ? Env(getenv, "VT_PLUGIN_VERSION") : version));
  for (auto& a : extra) attrs.push_back(std::move(a));
  // Both the provider and the propagator are built before any global is set, so a bad sampler type
  // or propagation name leaves the globals as they were.
  auto provider = NewTracerProvider(cfg, std::move(attrs));
  if (!provider.ok()) return Errorf("new trace provider: %w", provider.error());
  auto prop = NewTextMapPropagator(cfg.propagation);
  if (!prop.ok()) return Errorf("new propagator format: %w", prop.error());
  SetGlobalTracerProvider(*provider);
  SetGlobalPropagator(*prop);
  SetDefaultTracer(ContextualTracer((*provider)->GetTracer(plugin_id)));
  log::Default().Info("Tracing enabled");
  log::Default().Debug(
      "Tracing configuration",
      {"propagation", cfg.propagation, "samplerType", cfg.sampler_type, "samplerParam",
       cfg.sampler_param, "samplerRemoteURL", cfg.sampler_remote_url, "samplerRemoteServiceName",
       cfg.sampler_remote_service});
  return Error();
}

void ShutdownTracer() {
  auto p = GlobalTracerProvider();
  if (!p->Recording()) return;
  log::Default().Debug("Closing tracing");
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::seconds(5));
  // Flushing may wait on a slow receiver; give it five seconds, no more.
  auto done = std::make_shared<std::promise<Error>>();
  std::future<Error> result = done->get_future();
  // Detached, since a join would last as long as Shutdown does. After a timeout the thread
  // outlives this function, so it holds its own copies of the provider, the context and the
  // promise pointer.
  std::thread([p, ctx = ctx, done] { done->set_value(p->Shutdown(ctx)); }).detach();
  // This second limit covers a Shutdown that does not heed its context. get() is called only on a
  // ready result, as it would block otherwise.
  Error err = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready
                  ? result.get()
                  : kDeadlineExceeded;
  if (err) log::Default().Error("error while shutting down tracer", {"error", err});
  cancel();
}

}  // namespace vt::tracing
