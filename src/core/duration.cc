/*
 * Turns a duration text into nanoseconds by reading pairs of number and unit from left to right
 * and adding them up. The sign is taken off first and the sum is kept as an unsigned magnitude,
 * which becomes a signed value at the very end. UnitNanos decides which units exist, and its 0
 * leads to the unknown-unit error.
 */
#include "core/duration.h"

#include <cstdint>

#include "core/format.h"

namespace vt {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative duration

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per `unit`, or 0 when the unit is unknown.
uint64_t UnitNanos(std::string_view unit, const DurationOptions& options) {
  if (unit == "ns") return 1;
  if (unit == "us") return 1'000;
  // The micro sign and the Greek mu look alike but differ in their UTF-8 bytes, so both are
  // compared.
  if (options.allow_micro_sign && (unit == "\xC2\xB5s" || unit == "\xCE\xBCs")) return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text,
                                               const DurationOptions& options) {
  const std::string units =
      options.allow_micro_sign ? "ns, us, µs, ms, s, m or h" : "ns, us, ms, s, m or h";
  auto invalid = [&] { return Errorf("invalid duration %s", Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (options.allow_sign && !s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Must come before the loop, which would refuse a number without a unit. The sign is already
  // gone, so "-0" gives zero too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool digits = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 + 9 stays within kMaxMagnitude and
      // cannot wrap.
      if (whole > (kMaxMagnitude - 9) / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    // Fraction digits past what a uint64 holds are too small to matter.
    uint64_t frac = 0;
    double frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      bool full = false;
      for (++i; i < s.size() && IsDigit(s[i]); ++i) {
        digits = true;
        if (full || frac > (UINT64_MAX - 9) / 10) {
          full = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        frac_scale *= 10;
      }
    }
    if (!digits) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" splits after "h". A trailing blank
    // becomes part of the unit and makes it unknown.
    size_t end = i;
    while (end < s.size() && s[end] != '.' && !IsDigit(s[end])) ++end;
    const std::string_view unit = s.substr(i, end - i);
    if (unit.empty()) {
      return Errorf("invalid duration %s: a number without a unit (expected %s)", Quote(text),
                    units);
    }
    const uint64_t per = UnitNanos(unit, options);
    if (per == 0) {
      return Errorf("invalid duration %s: unknown unit %s (expected %s)", Quote(text), Quote(unit),
                    units);
    }
    if (whole > kMaxMagnitude / per) return invalid();
    uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h" frac is 5 and frac_scale 10: 5 * (3.6e12 / 10) adds 1.8e12 ns, or 30 minutes.
      // The cast cuts off what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(per) / frac_scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
    s.remove_prefix(end);
  }
  // Negated while unsigned, because a magnitude of 2^63 has no positive int64 form; it comes out
  // as INT64_MIN.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > static_cast<uint64_t>(INT64_MAX)) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vt
