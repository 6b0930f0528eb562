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
  kInt32,         // longValue -> int32 (truncated)
  kInt16,         // longValue -> int16 (truncated)
  kInt64,         // longValue -> int64
  kEpochLong,     // longValue -> timestamp, that many seconds
  kFloat64,       // doubleValue -> float64
  kEpochDouble,   // doubleValue -> timestamp, seconds truncated toward zero
  kNumeric,       // stringValue -> float64
  kEpochNumeric,  // stringValue -> float64 -> timestamp as kEpochDouble
  kBool,          // booleanValue -> bool
  kDate,          // stringValue YYYY-MM-DD -> timestamp
  kClock,         // stringValue HH:MM:SS[.f] -> timestamp on 1970-01-01
  kClockTz,       // as kClock, with an optional zone offset
  kTimestamp,     // stringValue YYYY-MM-DD HH:MM:SS[.f] -> timestamp
  kTimestampTz,   // as kTimestamp, ending with +00
  kText,          // stringValue -> string
  kNoTypeName,    // the column has no type name: every non-null cell fails
  kUnsupported,   // unknown type name: every non-null cell fails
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

// The canonical form "YYYY-MM-DD HH:MM:SS[.f...]" (then "+00" when
// `utc_suffix`) with every field in range, which is how results arrive:
// true and the instant in *out. False for anything else (the general
// parser then gives the value or the error).
inline bool ParseCanonicalTimestamp(std::string_view s, bool utc_suffix, Time* out) {
  size_t n = s.size();
  if (utc_suffix) {
    if (n < 22 || s[n - 3] != '+' || s[n - 2] != '0' || s[n - 1] != '0') return false;
    n -= 3;
  }
  if (n < 19) return false;
  const char* p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
  unsigned dg[19];
  unsigned bad = 0;
  for (int i = 0; i < 19; ++i) {
    dg[i] = static_cast<unsigned>(static_cast<unsigned char>(p[i]) - '0');
    if (i != 4 && i != 7 && i != 10 && i != 13 && i != 16) bad |= dg[i] > 9;
  }
  if (bad) return false;
  int64_t y = dg[0] * 1000 + dg[1] * 100 + dg[2] * 10 + dg[3];
  unsigned mo = dg[5] * 10 + dg[6], d = dg[8] * 10 + dg[9];
  unsigned h = dg[11] * 10 + dg[12], mi = dg[14] * 10 + dg[15], sec = dg[17] * 10 + dg[18];
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 59 || d < 1) return false;
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  if (d > kDays[mo - 1] + (mo == 2 && leap)) return false;
  int64_t ns = 0;
  if (n > 19) {
    if (p[19] != '.' || n == 20) return false;
    static constexpr int64_t kScale[] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                         10000,      1000,      100,      10,      1};
    int64_t digits = 0;
    size_t used = 0;
    for (size_t i = 20; i < n; ++i) {
      unsigned c = static_cast<unsigned>(static_cast<unsigned char>(p[i]) - '0');
      if (c > 9) return false;
      if (used < 9) {  // further digits are read and dropped
        digits = digits * 10 + c;
        ++used;
      }
    }
    ns = digits * kScale[used];
  }
  // Days since the epoch of a proleptic Gregorian date (years from 0).
  int64_t yy = mo <= 2 ? y - 1 : y;
  int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
  int64_t yoe = yy - era * 400;
  int64_t doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = era * 146097 + doe - 719468;
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec;
  out->unix_nanos =
      static_cast<int64_t>(static_cast<uint64_t>(secs) * 1000000000ULL + static_cast<uint64_t>(ns));
  out->offset_seconds = 0;
  return true;
}

// Parses a decimal text as a 64-bit float; errors read
// strconv.ParseFloat: parsing "<text>": invalid syntax | value out of range.
Result<double> ParseFloat64(std::string_view s);

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_TYPES_H_
