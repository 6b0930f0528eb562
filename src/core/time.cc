/*
 * Converts between instants, calendar fields and text by integer arithmetic; the system's zone
 * data is consulted only for the local offset. Formatting splits an instant into fields in its own
 * offset and then prints them. Parsing goes the other way: it checks the fields, turns the date
 * into a day count, subtracts the offset and clamps to the nanosecond range.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <ctime>

#include "core/format.h"

namespace vt {

// Counts years from March, so that a leap day falls at the end of its year, and groups them in
// eras of 400 years, which have 146097 days each. 719468 is the count for 1970-01-01: that date
// becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before the nth month after March: 0, 31, 61, 92 and so
  // on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  // Rounds toward minus infinity, which keeps doe within 0 to 146096 for days before the era
  // origin too.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On an era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return Time{ns, 0};
}

Time Time::NowLocal() {
  Time t = Now();
  time_t secs = static_cast<time_t>(t.unix_nanos / 1'000'000'000);
  struct tm lt;
  localtime_r(&secs, &lt);
  // The offset in force at this instant, daylight saving included.
  t.offset_seconds = static_cast<int32_t>(lt.tm_gmtoff);
  return t;
}

// Expects nanos from 0 to 999999999. Seconds out of range are clamped before the multiplication,
// which would overflow otherwise.
Time Time::FromUnixSeconds(int64_t secs, int64_t nanos, int32_t offset) {
  constexpr int64_t kMinSecs = INT64_MIN / 1'000'000'000;
  constexpr int64_t kMaxSecs = INT64_MAX / 1'000'000'000;
  int64_t ns;
  if (secs > kMaxSecs || (secs == kMaxSecs && nanos > INT64_MAX % 1'000'000'000)) {
    ns = INT64_MAX;
  } else if (secs < kMinSecs) {
    ns = INT64_MIN;
  } else {
    ns = secs * 1'000'000'000 + nanos;  // secs >= kMinSecs and nanos >= 0: no overflow
  }
  return Time{ns, offset};
}

int64_t Time::UnixMillis() const {
  int64_t q = unix_nanos / 1'000'000;
  // Division truncates toward zero, so -1 ns would give 0; this makes it -1.
  if (unix_nanos % 1'000'000 < 0) --q;
  return q;
}

namespace {

// Calendar fields of an instant as read in its own zone offset.
struct Broken {
  int64_t year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;
};

Broken Break(const Time& t) {
  int64_t local = t.unix_nanos;
  int64_t secs = local / 1'000'000'000;
  int64_t nanos = local % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  // The offset is added to the seconds, not to unix_nanos, where it could overflow near the ends
  // of the range. For -1 ns at offset -3600, secs goes from -1 to -3601, then rem becomes 82799 on
  // day -1: 22:59:59.
  secs += t.offset_seconds;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Broken b;
  CivilFromDays(days, &b.year, &b.month, &b.day);
  b.hour = static_cast<unsigned>(rem / 3600);
  b.minute = static_cast<unsigned>(rem % 3600 / 60);
  b.second = static_cast<unsigned>(rem % 60);
  b.nanos = nanos;
  return b;
}

std::string Zone(int32_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60);
}

std::string DateTime(const Broken& b) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.year, b.month, b.day, b.hour,
                     b.minute, b.second);
}

}  // namespace

std::string FormatRFC3339Nano(const Time& t) {
  Broken b = Break(t);
  std::string out = DateTime(b);
  if (b.nanos) {
    // Padding to nine digits keeps the leading zeros: 1500000 gives "001500000", trimmed to
    // "0015".
    std::string frac = fmt::format("{:09}", b.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + Zone(t.offset_seconds);
}

std::string FormatRFC3339(const Time& t) { return DateTime(Break(t)) + Zone(t.offset_seconds); }

std::string FormatLogTimestamp(const Time& t) {
  Broken b = Break(t);
  // Truncates to microseconds; rounding up could carry into the seconds already printed.
  return DateTime(b) + fmt::format(".{:06}", b.nanos / 1000) + Zone(t.offset_seconds);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q: not RFC 3339", s); };
  // Reads exactly len digits at pos, and fails if they run past the end of s.
  auto num = [&](size_t pos, size_t len, unsigned* out) {
    if (pos + len > s.size()) return false;
    unsigned v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    *out = v;
    return true;
  };
  unsigned y, mo, d, h, mi, se;
  // The length check must come first, since the separators are indexed directly. 20 is 19
  // characters of date and time plus "Z".
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, &h) ||
      s[13] != ':' || !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped without rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    unsigned oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return bad();
    }
    off = static_cast<int32_t>(oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The fields are local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::FromUnixSeconds(secs, nanos, off);
}

std::string FormatDuration(std::chrono::nanoseconds dur) {
  int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  static constexpr uint64_t kPow10[] = {1,      10,      100,      1000,      10000,
                                        100000, 1000000, 10000000, 100000000, 1000000000};
  auto frac = [](uint64_t v, int prec) {
    // v with `prec` decimals, trailing zeros (and point) dropped
    std::string ip = std::to_string(v / kPow10[prec]);
    std::string fp = fmt::format("{:0{}}", v % kPow10[prec], prec);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  if (u < 1'000'000'000) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = frac(u, 3) + "\xC2\xB5s";
    } else {
      out = frac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000;
    uint64_t nanos = u % 1'000'000'000;
    uint64_t h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
    // Seconds and fraction are printed together: 90.5 s has m = 1 and s = 30, which gives
    // "1m30.5s".
    std::string sec = frac(s * 1'000'000'000 + nanos, 9) + "s";
    if (h > 0) {
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + sec;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + sec;
    } else {
      out = sec;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vt
