/*
 * Decides whether one query response is large and, if so, logs a warning and raises a counter. The
 * threshold test comes first, so ordinary responses cost two comparisons and never look up the
 * application URL.
 */
#include "sqlsource/responseobs/observer.h"

#include <cstdlib>

#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::responseobs {

namespace {

metrics::CounterVec& LargeResponses() {
  static metrics::CounterVec& c = metrics::Registry::Default().NewCounterVec(
      "plugins_sql_large_responses_total",
      "Number of SQL datasource responses that crossed a configured size threshold (rows or "
      "bytes).",
      {"datasource_type", "app_url", "datasource_uid"});
  return c;
}

std::string AppURL(const Context& ctx) {
  std::string url = backend::VantrelConfigFromContext(ctx).Get("VT_APP_URL");
  if (!url.empty()) return url;
  // getenv returns null for an unset variable, and a string must not be built from null.
  const char* env = std::getenv("VT_APP_URL");
  return env ? env : "";
}

}  // namespace

bool Observe(const Context& ctx, const Thresholds& t, const Observation& o) {
  // Either threshold suffices. With Bytes 1000 and Rows 50, a response of 200 bytes and 50 rows
  // crosses.
  bool crossed = (t.Bytes > 0 && o.Bytes >= t.Bytes) || (t.Rows > 0 && o.Rows >= t.Rows);
  if (!crossed) return false;
  std::string app_url = AppURL(ctx);
  // The fields are a flat list of alternating keys and values, so both must be added or removed
  // together.
  log::Default().FromContext(ctx).Warn(
      "large datasource response",
      {"app_url",
       app_url,
       "datasource_type",
       o.Settings.Type,
       "datasource_uid",
       o.Settings.UID,
       "datasource_name",
       o.Settings.Name,
       "bytes",
       o.Bytes,
       "rows",
       o.Rows,
       "cells",
       o.Cells,
       "duration_ms",
       static_cast<int64_t>(
           std::chrono::duration_cast<std::chrono::milliseconds>(o.Duration).count()),
       "ref_id",
       o.RefID,
       "query_hash",
       o.QueryHash});
  LargeResponses().WithLabelValues({o.Settings.Type, app_url, o.Settings.UID}).Inc();
  return true;
}

}  // namespace vt::responseobs
