// The large-response observer: warns and counts when a query's response
// crosses a configured size threshold.
//
// Thread-safety: Observe may be called from any thread.
#ifndef VT_SQLSOURCE_RESPONSEOBS_OBSERVER_H_
#define VT_SQLSOURCE_RESPONSEOBS_OBSERVER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "sdk/backend/plugin_context.h"

namespace vt::responseobs {

// A value <= 0 disables that threshold.
struct Thresholds {
  int64_t Bytes = 0;
  int64_t Rows = 0;
};

struct Observation {
  backend::DataSourceInstanceSettings Settings;
  int64_t Bytes = 0;
  int64_t Rows = 0;
  int64_t Cells = 0;
  std::chrono::nanoseconds Duration{0};
  std::string RefID;
  std::string QueryHash;
};

// True when a threshold was crossed (bytes >= Bytes > 0 or rows >= Rows >
// 0); then logs the warning "large datasource response" and increments
// "plugins_sql_large_responses_total" (type, app URL, UID). The app URL is
// the host configuration's "VT_APP_URL", else the environment's, else empty.
bool Observe(const Context& ctx, const Thresholds& t, const Observation& o);

}  // namespace vt::responseobs

#endif  // VT_SQLSOURCE_RESPONSEOBS_OBSERVER_H_
