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
#include <cstring>
#include <optional>
#include <span>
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

// The instant `secs` seconds and `nanos` (0..999999999) nanoseconds after
// the epoch. An instant outside the range of int64 nanoseconds
// (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z) is
// clamped to the nearer end, never wrapped, and *clamped is then set (it
// is left alone otherwise).
inline Time ClampedInstant(int64_t secs, int64_t nanos, bool* clamped) {
  const __int128 ns = static_cast<__int128>(secs) * 1000000000 + nanos;
  if (ns < INT64_MIN || ns > INT64_MAX) [[unlikely]] {
    *clamped = true;
    return Time{ns < 0 ? INT64_MIN : INT64_MAX, 0};
  }
  return Time{static_cast<int64_t>(ns), 0};
}

// A timestamp `secs` seconds after the epoch, clamped as ClampedInstant
// does (*clamped, when given, is set on clamping).
inline Time EpochSeconds(int64_t secs, bool* clamped = nullptr) {
  bool ignored = false;
  return ClampedInstant(secs, 0, clamped != nullptr ? clamped : &ignored);
}
// `v` truncated toward zero, saturated at the ends of the int64 range
// (so that an epoch beyond them clamps to the right end); NaN gives
// INT64_MIN.
int64_t TruncateToInt64(double v);

// The length of a DATE cell's text: "YYYY-MM-DDT00:00:00Z".
inline constexpr size_t kDateTextSize = 20;
// Checks a DATE value "YYYY-MM-DD" and writes the RFC 3339 text of its UTC
// midnight into `buf`, the text returned (a view into `buf`). Built from
// the digits, so it is exact for every year 0001 to 9999, far beyond the
// range of nanosecond instants. Errors name the value and the form
// expected ("invalid time ...: expected the form YYYY-MM-DD; ...").
Result<std::string_view> DateText(std::string_view s, std::span<char, kDateTextSize> buf);

// Text parsers of the time types; errors name the value and the form
// expected, as DateText's do. A timestamp outside the
// range of nanosecond instants is clamped (see ClampedInstant) and
// *clamped, when given, is set. A time of day lies on 1970-01-01 and so
// is never out of range.
Result<Time> ParseClock(std::string_view s, bool allow_offset);
Result<Time> ParseTimestamp(std::string_view s, bool require_utc_suffix, bool* clamped = nullptr);

// The date of the last timestamp a column parsed, since the timestamps of
// a result often share their date: the first ten bytes and the day they
// name (days since the epoch).
struct TimestampDay {
  uint64_t w0 = ~uint64_t{0};
  uint32_t w1 = ~uint32_t{0};
  int64_t days = 0;
};

// The canonical form "YYYY-MM-DD HH:MM:SS[.f...]" (then "+00" when
// `utc_suffix`) with every field in range, which is how results arrive:
// true and the instant in *out. False for anything else, and for an
// instant outside the range of nanosecond instants (the general parser
// then gives the value, clamped, or the error).
//
// `day`, when given, remembers the last date parsed. `padded` says that
// at least 8 bytes after the end of `s` may be read (the text lies in a
// padded page), so that the fraction is read 8 digits at a time.
[[gnu::always_inline]] inline bool ParseCanonicalTimestamp(std::string_view s, bool utc_suffix,
                                                           Time* out, TimestampDay* day = nullptr,
                                                           bool padded = false) {
  size_t n = s.size();
  if (utc_suffix) {
    if (n < 22 || s[n - 3] != '+' || s[n - 2] != '0' || s[n - 1] != '0') return false;
    n -= 3;
  }
  if (n < 19) return false;
  const char* p = s.data();
  // Eight bytes at a time: "YYYY-MM-", "DD HH:MM", then ":SS" by hand.
  // The separators are checked and replaced by '0', then every byte must
  // be a digit.
  constexpr uint64_t kZeros = 0x3030303030303030ULL;
  constexpr uint64_t kSep0 = 0xFF0000FF00000000ULL;  // bytes 4 and 7
  constexpr uint64_t kSep1 = 0x0000FF0000FF0000ULL;  // bytes 2 and 5
  // Every byte 0x30..0x39: high nibble 3, and still 3 after adding 6.
  auto digits8 = [](uint64_t w) {
    constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
    return ((w & kHighNibbles) | (((w + 0x0606060606060606ULL) & kHighNibbles) >> 4)) ==
           0x3333333333333333ULL;
  };
  auto byte = [](uint64_t w, int i) { return static_cast<unsigned>((w >> (8 * i)) & 0xFF); };
  uint64_t w0, w1;
  std::memcpy(&w0, p, 8);
  std::memcpy(&w1, p + 8, 8);
  if ((w1 & kSep1) != 0x00003A0000200000ULL || p[16] != ':') return false;
  const uint32_t date1 = static_cast<uint32_t>(w1 & 0xFFFF);
  int64_t days;
  if (day != nullptr && day->w0 == w0 && day->w1 == date1) {
    days = day->days;
  } else {
    if ((w0 & kSep0) != 0x2D00002D00000000ULL) return false;
    const uint64_t d0 = (w0 & ~kSep0) | (kZeros & kSep0);
    const uint64_t d1 = (w1 & 0xFFFF) | (kZeros & ~uint64_t{0xFFFF});
    if (!digits8(d0) || !digits8(d1)) return false;
    const int64_t y = (byte(d0, 0) - 48) * 1000 + (byte(d0, 1) - 48) * 100 +
                      (byte(d0, 2) - 48) * 10 + (byte(d0, 3) - 48);
    const unsigned mo = (byte(d0, 5) - 48) * 10 + (byte(d0, 6) - 48);
    const unsigned d = (byte(d1, 0) - 48) * 10 + (byte(d1, 1) - 48);
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo - 1 > 11 || d < 1) return false;
    if (d > kDays[mo - 1] &&
        !(mo == 2 && d == 29 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) {
      return false;
    }
    // Days since the epoch of a proleptic Gregorian date.
    const int64_t yy = mo <= 2 ? y - 1 : y;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const int64_t yoe = yy - era * 400;
    const int64_t doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    days = era * 146097 + doe - 719468;
    if (day != nullptr) *day = TimestampDay{w0, date1, days};
  }
  // "DD HH:MM" with the date digits already checked: the clock's.
  const uint64_t c1 = (w1 & ~kSep1) | (kZeros & kSep1);
  const unsigned s0 = static_cast<unsigned char>(p[17]) - '0';
  const unsigned s1 = static_cast<unsigned char>(p[18]) - '0';
  if (!digits8(c1) || s0 > 9 || s1 > 9) return false;
  const unsigned h = (byte(c1, 3) - 48) * 10 + (byte(c1, 4) - 48);
  const unsigned mi = (byte(c1, 6) - 48) * 10 + (byte(c1, 7) - 48);
  const unsigned sec = s0 * 10 + s1;
  if (h > 23 || mi > 59 || sec > 59) return false;
  int64_t ns = 0;
  if (n > 19) {
    if (p[19] != '.' || n == 20) return false;
    const size_t k = n - 20;  // fraction digits
    if (padded && k <= 8) {
      // Up to 8 digits in one word; the bytes after them count as '0'.
      uint64_t f;
      std::memcpy(&f, p + 20, 8);
      const uint64_t keep = k == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * k)) - 1;
      f = (f & keep) | (kZeros & ~keep);
      if (!digits8(f)) return false;
      // The eight digits as one number (most significant first).
      f = (f & 0x0F0F0F0F0F0F0F0FULL) * 2561 >> 8;
      f = (f & 0x00FF00FF00FF00FFULL) * 6553601 >> 16;
      f = (f & 0x0000FFFF0000FFFFULL) * 42949672960001ULL >> 32;
      ns = static_cast<int64_t>(f) * 10;
    } else {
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
  }
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec;
  // Whole seconds strictly inside the range cannot overflow with any
  // fraction; the few beyond are left to the general parser.
  constexpr int64_t kMinSecs = INT64_MIN / 1000000000, kMaxSecs = INT64_MAX / 1000000000;
  if (secs <= kMinSecs || secs >= kMaxSecs) [[unlikely]] {
    return false;
  }
  out->unix_nanos = secs * 1000000000 + ns;
  out->offset_seconds = 0;
  return true;
}

// Parses a decimal text as a 64-bit float; errors read
// invalid number "<text>" | number "<text>" is out of range.
Result<double> ParseFloat64(std::string_view s);

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_TYPES_H_
