// The SQL macros of Redshift queries, laid over the framework's defaults
// ($__interval and $__interval_ms stay available).
//
//   $__timeEpoch(col)            extract(epoch from col) as "time"
//   $__timeFilter(col)           col BETWEEN '<from>' AND '<to>'   (UTC, RFC 3339)
//   $__timeFrom(), $__timeTo()   '<from>', '<to>'
//   $__timeGroup(col, 5m)        floor(extract(epoch from col)/300)*300 AS "time"
//   $__unixEpochFilter(col)      col >= <from s> AND col <= <to s>
//   $__unixEpochGroup(col, 1h)   floor(col/3600)*3600 AS "time"
//   $__schema, $__table, $__column   the query's schema, table and column
//
// Thread-safety: the table is immutable and its functions are reentrant.
#ifndef VT_REDSHIFT_DATASOURCE_MACROS_H_
#define VT_REDSHIFT_DATASOURCE_MACROS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "sqlsource/sqlutil/macros.h"

namespace vt::redshift {

// The error of a group macro whose interval is zero or negative; %v is
// the argument as written.
inline constexpr std::string_view kNonPositiveInterval = "interval must be positive: %v";

// The macro table, built once.
const sqlutil::Macros& RedshiftMacros();

// Parses a group interval: digits followed by "d", "w", "M" or "y" are
// calendar amounts measured from `now` (so "1M" is 28 to 31 days);
// anything else is a duration text ("5m", "1h30m", "250ms").
Result<std::chrono::nanoseconds> ParseInterval(std::string_view text, Time now);

// Seconds in the shortest form that reads back exactly, with an exponent
// when the decimal exponent is below -4 or at least 6 (60, 0.5, 1e+06).
std::string FormatSeconds(double seconds);

}  // namespace vt::redshift

#endif  // VT_REDSHIFT_DATASOURCE_MACROS_H_
