/*
 * Turns a health status into text; a value outside the enum, such as 7, becomes "7".
 */
#include "sdk/backend/diagnostics.h"

namespace vt::backend {

std::string HealthStatusText(HealthStatus s) {
  switch (s) {
    case HealthStatus::kUnknown:
      return "UNKNOWN";
    case HealthStatus::kOk:
      return "OK";
    case HealthStatus::kError:
      return "ERROR";
  }
  return std::to_string(static_cast<int>(s));
}

}  // namespace vt::backend
