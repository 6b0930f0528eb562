// Redshift column types: how a cell of each type is converted, the scan
// type the SQL framework reads it as, and the database type name reported.
//
// A column named exactly "time" (case-sensitive) of an INT, INT4, FLOAT,
// FLOAT4, FLOAT8 or NUMERIC type holds seconds since the Unix epoch: its
// cells become timestamps and its scan type is timestamp, so that values
// and scan type always agree.
//
// Thread-safety: pure functions.
#ifndef VT_REDSHIFT_DRIVER_TYPES_H_
#define VT_REDSHIFT_DRIVER_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "sqlsource/sqlutil/scan_type.h"

namespace vt::redshift::driver {

// The conversion of a column's non-null cells, fixed per column.
enum class CellConv : uint8_t {
  kInt32,        // longValue -> int32 (truncated)
  kInt16,        // longValue -> int16 (truncated)
  kInt64,        // longValue -> int64
  kEpochLong,    // longValue -> timestamp, that many seconds
  kFloat64,      // doubleValue -> float64
  kEpochDouble,  // doubleValue -> timestamp, seconds truncated toward zero
  kNumeric,      // stringValue -> float64
  kEpochNumeric, // stringValue -> float64 -> timestamp as kEpochDouble
  kBool,         // booleanValue -> bool
  kDate,         // stringValue YYYY-MM-DD -> timestamp
  kClock,        // stringValue HH:MM:SS[.f] -> timestamp on 0000-01-01
  kClockTz,      // as kClock, with an optional zone offset
  kTimestamp,    // stringValue YYYY-MM-DD HH:MM:SS[.f] -> timestamp
  kTimestampTz,  // as kTimestamp, ending with +00
  kText,         // stringValue -> string
  kNoTypeName,   // the column has no type name: every non-null cell fails
  kUnsupported,  // unknown type name: every non-null cell fails
};

// The member a cell of `c` must use.
enum class Member : uint8_t { kNone, kIsNull, kBoolean, kLong, kDouble, kString, kOther };
Member RequiredMember(CellConv c);

// `type_name` upper-cased (ASCII).
std::string UpperType(std::string_view type_name);

// The conversion for a column with the given upper-cased type name (absent
// when the metadata has none) and name.
CellConv ConvFor(const std::optional<std::string>& upper_type, std::string_view column_name);

// The scan type of a column. INT2 and FLOAT4 columns whose nullable code is
// 1 are read in their "may be null" form so that a NULL cell is stored as
// null instead of failing the row.
sqlutil::ScanType ScanTypeFor(std::string_view upper_type, std::string_view column_name,
                              int32_t nullable);

// The reported database type name; `known` is false for a type outside
// the table ("VARCHAR" is reported then).
std::string_view DatabaseTypeName(std::string_view upper_type, bool* known);

// Text parsers of the time types; errors read as the standard library's
// time parser words them ("parsing time ...").
Result<Time> ParseDate(std::string_view s);
Result<Time> ParseClock(std::string_view s, bool allow_offset);
Result<Time> ParseTimestamp(std::string_view s, bool require_utc_suffix);

// A timestamp `secs` seconds after the epoch. Instants outside the
// nanosecond range wrap as 64-bit arithmetic does.
inline Time EpochSeconds(int64_t secs) {
  return Time{static_cast<int64_t>(static_cast<uint64_t>(secs) * 1000000000ULL), 0};
}
// `v` truncated toward zero; NaN and values out of range give INT64_MIN.
int64_t TruncateToInt64(double v);

// Parses a decimal text as a 64-bit float; errors read
// strconv.ParseFloat: parsing "<text>": invalid syntax | value out of range.
Result<double> ParseFloat64(std::string_view s);

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_TYPES_H_
