// Query and health-check metrics of SQL data sources.
//
// The histograms live in the process-wide default registry and are created
// on first use: "plugins_plugin_request_duration_seconds" (name, type,
// source, endpoint, status), "plugins_sql_response_rows" and
// "plugins_sql_response_cells" (type); the counters of shared execution and
// of the result cache: "plugins_sql_query_joins_total" (type),
// "plugins_sql_result_cache_requests_total" (type, result) and
// "plugins_sql_result_cache_evictions_total".
//
// Thread-safety: Metrics is an immutable value; collection is safe from any
// thread.
#ifndef VT_SQLSOURCE_METRICS_H_
#define VT_SQLSOURCE_METRICS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::sqlsource {

inline constexpr std::string_view kEndpointQuery = "query";
inline constexpr std::string_view kEndpointHealth = "health";
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusError = "error";

struct Metrics {
  std::string DSName;  // sanitised
  std::string DSType;
  std::string Endpoint;

  Metrics WithEndpoint(std::string_view endpoint) const {
    Metrics m = *this;
    m.Endpoint = std::string(endpoint);
    return m;
  }
  void CollectDuration(std::string_view source, std::string_view status, double seconds) const;
  void CollectResponseSize(int64_t rows, int64_t cells) const;
  // A query that joined an identical statement in flight.
  void CountJoin() const;
  void CountCacheLookup(bool hit) const;
  static void CountCacheEvictions(size_t n);
};

// Sanitises `name` into the name label (logging the warnings of an empty
// or all-invalid name).
Metrics NewMetrics(std::string_view name, std::string_view type, std::string_view endpoint);

// Keeps ASCII letters, '_' and digits not at byte 0; blanks become '_';
// everything else is dropped. Empty input or output gives an error text.
bool SanitizeLabelName(std::string_view name, std::string* out, std::string* error);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_METRICS_H_
