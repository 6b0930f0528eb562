// Reading duration texts such as "90s", "1.5m" or "1h30m" (the form
// FormatDuration in core/time.h writes), shared by settings, macros and
// host configuration keys. Callers differ in what they accept; the options
// say how.
//
// Thread-safety: pure functions.
#ifndef VT_CORE_DURATION_H_
#define VT_CORE_DURATION_H_

#include <chrono>
#include <string_view>

#include "core/error.h"

namespace vt {

struct DurationOptions {
  // A leading "+" or "-".
  bool allow_sign = true;
  // "µs" (micro sign or Greek mu) beside "us".
  bool allow_micro_sign = true;
};

// Parses one or more decimal numbers (fraction optional, as "1.5" or ".5"),
// each followed by a unit (ns, us, ms, s, m, h), or a bare "0". Fractions
// below a nanosecond are cut off. Fails with a text naming the input when
// the text is malformed, a unit is missing or unknown, or the total does
// not fit in int64 nanoseconds (about 292 years).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text,
                                               const DurationOptions& options = {});

}  // namespace vt

#endif  // VT_CORE_DURATION_H_
