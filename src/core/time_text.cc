/*
 * Writes instants in a readable form and reads the two header date layouts. Both parsers cut
 * fields at fixed positions and hand them to one shared range check, which also turns down the
 * marks left by unreadable fields.
 */
#include "core/time_text.h"

#include <cstdlib>

#include "core/format.h"

namespace vt {

std::string FormatTimeText(const Time& t) {
  const int64_t local = t.unix_nanos + int64_t{t.offset_seconds} * 1'000'000'000;
  int64_t secs = local / 1'000'000'000;
  int64_t nanos = local % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow here and again for the
  // days: -1 ns at offset -5400 ends as second 80999 of day -1, 22:29:59.999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", y, static_cast<int>(m),
                            static_cast<int>(d), rem / 3600, rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int32_t off = t.offset_seconds;
  // The sign is printed on its own, so hours and minutes must come from the magnitude: -5400 gives
  // "-0130".
  const int32_t abs_off = std::abs(off);
  const std::string zone =
      Sprintf("%s%02d%02d", off < 0 ? "-" : "+", abs_off / 3600, abs_off / 60 % 60);
  out += " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
  return out;
}

namespace {

// The decimal number in text[pos, pos+len), or -1 when a character there is
// not a digit.
int Digits(std::string_view text, size_t pos, size_t len) {
  // The caller must have checked that text reaches pos + len.
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// Digits' -1 and month 0 for an unknown name fail these ranges, so callers pass fields on
// unchecked. Second 60 rolls into the next minute.
std::optional<int64_t> UnixSeconds(int year, int month, int day, int hh, int mm, int ss) {
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hh < 0 || hh > 23 || mm < 0 ||
      mm > 59 || ss < 0 || ss > 60) {
    return std::nullopt;
  }
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hh * 3600 + mm * 60 + ss;
}

std::optional<int64_t> ParseAmz(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  const int year = Digits(s, 0, 4);
  // Also catches the -1 of a year that is not numeric.
  if (year < 1970) return std::nullopt;
  return UnixSeconds(year, Digits(s, 4, 2), Digits(s, 6, 2), Digits(s, 9, 2), Digits(s, 11, 2),
                     Digits(s, 13, 2));
}

std::optional<int64_t> ParseHTTP(std::string_view s) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  size_t comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  // Drops the weekday unread; the positions below count from the day of the month.
  s.remove_prefix(comma + 2);
  // "15 Dec 2026 12:45:02 GMT"
  if (s.size() < 24) return std::nullopt;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(3, 3) == kMonths[i]) month = i + 1;
  }
  return UnixSeconds(Digits(s, 7, 4), month, Digits(s, 0, 2), Digits(s, 12, 2), Digits(s, 15, 2),
                     Digits(s, 18, 2));
}

}  // namespace

std::optional<int64_t> ParseHeaderDate(std::string_view text, HeaderDateLayout layout) {
  switch (layout) {
    case HeaderDateLayout::kAmz:
      return ParseAmz(text);
    case HeaderDateLayout::kHTTP:
      return ParseHTTP(text);
  }
  return std::nullopt;
}

}  // namespace vt
