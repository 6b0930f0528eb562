// Health checks and metrics collection: request model and handlers.
//
// Thread-safety: plain values. Handler implementations must be safe for
// concurrent calls.
#ifndef VT_SDK_BACKEND_DIAGNOSTICS_H_
#define VT_SDK_BACKEND_DIAGNOSTICS_H_

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"

namespace vt::backend {

enum class HealthStatus : int { kUnknown = 0, kOk = 1, kError = 2 };
// "UNKNOWN", "OK", "ERROR", else the decimal number.
std::string HealthStatusText(HealthStatus s);

struct CheckHealthRequest : HTTPHeaderAccessors<CheckHealthRequest> {
  backend::PluginContext PluginContext;
  StringMap Headers;
};

struct CheckHealthResult {
  HealthStatus Status = HealthStatus::kUnknown;
  std::string Message;
  std::string JSONDetails;  // raw JSON
};

struct CollectMetricsRequest {
  backend::PluginContext PluginContext;
};

struct CollectMetricsResult {
  std::string PrometheusMetrics;  // text exposition format
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Result<CheckHealthResult> CheckHealth(const Context& ctx,
                                                const CheckHealthRequest& req) = 0;
};

class CollectMetricsHandler {
 public:
  virtual ~CollectMetricsHandler() = default;
  virtual Result<CollectMetricsResult> CollectMetrics(const Context& ctx,
                                                      const CollectMetricsRequest& req) = 0;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_DIAGNOSTICS_H_
