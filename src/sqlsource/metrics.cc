/*
 * Records the durations, response sizes, shared executions and cache use of SQL data sources. Each
 * metric sits behind an accessor that registers it on first use and returns the same object
 * afterwards. The collecting methods fetch the metric, pick the series by label values and add to
 * it. The label values come from the Metrics value, whose name NewMetrics sanitises once, so
 * collection does no further checks.
 */
#include "sqlsource/metrics.h"

#include "core/format.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::sqlsource {

namespace {

// A function-local static is initialised once even when several threads make the first call, so
// the metric is registered a single time. The other accessors rely on the same rule.
metrics::HistogramVec& Durations() {
  static metrics::HistogramVec& h = metrics::Registry::Default().NewHistogramVec(
      "plugins_plugin_request_duration_seconds", "Duration of plugin execution",
      {"datasource_name", "datasource_type", "source", "endpoint", "status"},
      metrics::DefBuckets());
  return h;
}

metrics::HistogramVec& Rows() {
  // The numbers are upper bounds of buckets, one per power of ten: 2500 rows are first counted
  // under 10000.
  static metrics::HistogramVec& h = metrics::Registry::Default().NewHistogramVec(
      "plugins_sql_response_rows", "Number of rows returned by a SQL datasource query",
      {"datasource_type"}, {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000});
  return h;
}

metrics::HistogramVec& Cells() {
  // Coarser than the row buckets at the low end, with steps of 100 up to a million. A result of
  // 5000 rows and 20 fields has 100000 cells and is first counted under 1000000.
  static metrics::HistogramVec& h = metrics::Registry::Default().NewHistogramVec(
      "plugins_sql_response_cells",
      "Number of cells (rows × fields) returned by a SQL datasource query", {"datasource_type"},
      {1, 100, 10000, 1000000, 10000000, 100000000, 1000000000, 10000000000});
  return h;
}

metrics::CounterVec& Joins() {
  static metrics::CounterVec& c = metrics::Registry::Default().NewCounterVec(
      "plugins_sql_query_joins_total",
      "Queries answered by joining an identical statement already in flight", {"datasource_type"});
  return c;
}

metrics::CounterVec& CacheLookups() {
  static metrics::CounterVec& c = metrics::Registry::Default().NewCounterVec(
      "plugins_sql_result_cache_requests_total",
      "Result cache look-ups of data sources with a result cache, by outcome (hit, miss)",
      {"datasource_type", "result"});
  return c;
}

// Has no labels, which is why CountCacheEvictions can be static.
metrics::Counter& CacheEvictions() {
  static metrics::Counter& c = metrics::Registry::Default().NewCounter(
      "plugins_sql_result_cache_evictions_total",
      "Result cache entries evicted to keep the cache within its byte bound");
  return c;
}

}  // namespace

void Metrics::CountJoin() const { Joins().WithLabelValues({DSType}).Inc(); }

void Metrics::CountCacheLookup(bool hit) const {
  CacheLookups().WithLabelValues({DSType, hit ? "hit" : "miss"}).Inc();
}

void Metrics::CountCacheEvictions(size_t n) {
  // With nothing evicted the counter is not even registered, so it appears only after the first
  // eviction.
  if (n > 0) CacheEvictions().Add(static_cast<double>(n));
}

void Metrics::CollectDuration(std::string_view source, std::string_view status,
                              double seconds) const {
  // Label values are matched by position and must follow the order of the names in Durations().
  Durations()
      .WithLabelValues({DSName, DSType, std::string(source), Endpoint, std::string(status)})
      .Observe(seconds);
}

void Metrics::CollectResponseSize(int64_t rows, int64_t cells) const {
  Rows().WithLabelValues({DSType}).Observe(static_cast<double>(rows));
  Cells().WithLabelValues({DSType}).Observe(static_cast<double>(cells));
}

bool SanitizeLabelName(std::string_view name, std::string* out, std::string* error) {
  out->clear();
  if (name.empty()) {
    *error = Sprintf("label name cannot be empty: %s", name);
    return false;
  }
  // Works on bytes, so each byte of a multi-byte character is dropped on its own. The digit rule
  // uses the position in the input: "7 up" loses its digit and becomes "_up".
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
        (c >= '0' && c <= '9' && i > 0)) {
      out->push_back(c);
    } else if (c == ' ') {
      out->push_back('_');
    }
  }
  if (out->empty()) {
    *error = Sprintf("label name only contains invalid chars: %q", name);
    return false;
  }
  return true;
}

Metrics NewMetrics(std::string_view name, std::string_view type, std::string_view endpoint) {
  std::string label, error;
  // A name that cannot be sanitised is no error for the caller: metrics are still collected, under
  // an empty name label.
  if (!SanitizeLabelName(name, &label, &error)) {
    log::Default().Warn(error);
    log::Default().Warn("Failed to sanitize datasource name for prometheus label");
    label.clear();
  }
  return Metrics{label, std::string(type), std::string(endpoint)};
}

}  // namespace vt::sqlsource
