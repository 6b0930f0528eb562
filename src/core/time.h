// Time instants with nanosecond precision and a fixed zone offset, and the
// text forms the system prints (RFC 3339, log timestamps, durations).
//
// Thread-safety: plain values and pure functions.
#ifndef VT_CORE_TIME_H_
#define VT_CORE_TIME_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vt {

// An instant (nanoseconds since 1970-01-01T00:00:00Z) together with the
// zone offset it is shown in. Equality and order compare the instant only.
struct Time {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;

  static Time FromUnixNanos(int64_t ns, int32_t offset = 0) { return Time{ns, offset}; }
  // Milliseconds beyond the nanosecond range (about the years 1678 to 2262)
  // are clamped to its ends.
  static Time FromUnixMillis(int64_t ms) {
    int64_t ns;
    if (__builtin_mul_overflow(ms, int64_t{1'000'000}, &ns)) {
      ns = ms < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    return Time{ns, 0};
  }
  static Time Now();
  // The same instant in the process's local zone.
  static Time NowLocal();

  int64_t UnixMillis() const;  // floor division
  Time UTC() const { return Time{unix_nanos, 0}; }

  friend bool operator==(const Time& a, const Time& b) { return a.unix_nanos == b.unix_nanos; }
  friend auto operator<=>(const Time& a, const Time& b) { return a.unix_nanos <=> b.unix_nanos; }
};

// RFC 3339 with as many fractional-second digits as needed (none when the
// nanoseconds are zero), "Z" for offset 0 else "+hh:mm".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 without fractional seconds.
std::string FormatRFC3339(const Time& t);
// Log timestamp: 2024-05-01T10:00:00.123456+02:00 (always six digits).
std::string FormatLogTimestamp(const Time& t);
// Parses RFC 3339 (fractional seconds optional, "Z" or "+hh:mm").
Result<Time> ParseRFC3339(std::string_view s);

// Go's duration text: "0s", "250ms", "1.5s", "1m30s", "2h0m0s", "1.2µs".
std::string FormatDuration(std::chrono::nanoseconds d);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d);

}  // namespace vt

#endif  // VT_CORE_TIME_H_
