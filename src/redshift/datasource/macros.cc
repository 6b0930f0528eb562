/*
 * Expands the query macros into Redshift SQL text and provides the interval and number formatting
 * they rely on. Build fills a table from macro name to function, and RedshiftMacros creates it
 * once and shares it. Time macros take their bounds from the query's time range, while the
 * grouping macros send their second argument through ParseInterval and print the width with
 * FormatSeconds. Wrong argument counts and bad intervals come back as errors instead of SQL.
 */
#include "redshift/datasource/macros.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "core/duration.h"
#include "core/format.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::redshift {
namespace {

using sqlutil::Query;
using Args = std::vector<std::string>;

// Wraps ErrMacroArgumentCount with %w, so callers can still recognise the kind of error behind the
// specific message.
Error CountError(std::string message) {
  return Errorf("%s: %w", message, sqlutil::ErrMacroArgumentCount);
}

Error OneArgument(const Args& args) {
  if (args.size() == 1) return nullptr;
  return CountError(Sprintf("expected 1 argument, received %d", args.size()));
}

std::string UTCText(const Time& t) { return FormatRFC3339(t.UTC()); }

// Rounds down, whereas C++ division rounds toward zero. For -1.5 s the quotient is -1 and the
// remainder negative, so the result is -2.
int64_t UnixSeconds(const Time& t) {
  int64_t s = t.unix_nanos / 1'000'000'000;
  if (t.unix_nanos % 1'000'000'000 < 0) --s;
  return s;
}

// Days since the epoch of the date `months` months and `days` days after
// the civil date (y, m, d), normalised as calendar arithmetic does
// (January 31 plus one month is March 2 or 3).
int64_t AddDate(int64_t y, int64_t m, int64_t d, int64_t years, int64_t months, int64_t days) {
  // Months are counted from zero so that division yields whole years. November plus 3 months gives
  // 13, which is one year on and index 1, February.
  int64_t total = (m - 1) + months;
  y += years + (total >= 0 ? total / 12 : (total - 11) / 12);
  total %= 12;
  if (total < 0) total += 12;
  // Starts from the first of the target month and adds the day offset, so a day that month lacks
  // runs on into the next one and DaysFromCivil never sees an invalid date.
  return DaysFromCivil(y, static_cast<unsigned>(total + 1), 1) + (d - 1) + days;
}

// With epoch set, the column is a timestamp and is converted to seconds first; otherwise it
// already holds seconds. For column t and '5m' the width is 300, giving floor(extract(epoch from
// t)/300)*300 AS "time".
Result<std::string> GroupMacro(const Query&, const Args& args, const char* name, bool epoch) {
  if (args.size() != 2) {
    return CountError(Sprintf("macro $__%s needs time column and interval", name));
  }
  std::string_view raw = args[1];
  // Quotes are stripped for parsing only; raw keeps them so that errors show the argument as the
  // user wrote it.
  std::string_view text = raw;
  while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
  auto interval = ParseInterval(text, Time::Now());
  if (!interval.ok()) return Errorf("error parsing interval %v", std::string(raw));
  // A bucket of zero or negative width has no meaning (and would divide by
  // zero on the cluster).
  if (interval->count() <= 0) return Errorf(kNonPositiveInterval, std::string(raw));
  const std::string s = FormatSeconds(std::chrono::duration<double>(*interval).count());
  if (epoch) return Sprintf("floor(extract(epoch from %s)/%s)*%s AS \"time\"", args[0], s, s);
  return Sprintf("floor(%s/%s)*%s AS \"time\"", args[0], s, s);
}

sqlutil::Macros Build() {
  sqlutil::Macros m;
  m["timeEpoch"] = [](const Query&, const Args& args) -> Result<std::string> {
    VT_RETURN_IF_ERROR(OneArgument(args));
    return Sprintf("extract(epoch from %s) as \"time\"", args[0]);
  };
  m["timeFilter"] = [](const Query& q, const Args& args) -> Result<std::string> {
    VT_RETURN_IF_ERROR(OneArgument(args));
    return Sprintf("%s BETWEEN '%s' AND '%s'", args[0], UTCText(q.TimeRange.From),
                   UTCText(q.TimeRange.To));
  };
  m["timeFrom"] = [](const Query& q, const Args&) -> Result<std::string> {
    return "'" + UTCText(q.TimeRange.From) + "'";
  };
  m["timeTo"] = [](const Query& q, const Args&) -> Result<std::string> {
    return "'" + UTCText(q.TimeRange.To) + "'";
  };
  m["timeGroup"] = [](const Query& q, const Args& args) {
    return GroupMacro(q, args, "timeGroup", true);
  };
  m["schema"] = [](const Query& q, const Args&) -> Result<std::string> { return q.Schema; };
  m["table"] = [](const Query& q, const Args&) -> Result<std::string> { return q.Table; };
  m["column"] = [](const Query& q, const Args&) -> Result<std::string> { return q.Column; };
  m["unixEpochFilter"] = [](const Query& q, const Args& args) -> Result<std::string> {
    VT_RETURN_IF_ERROR(OneArgument(args));
    // Both bounds are inclusive and rounded down to whole seconds: a range from 10.7 s to 20.7 s
    // becomes >= 10 AND <= 20.
    return Sprintf("%s >= %d AND %s <= %d", args[0], UnixSeconds(q.TimeRange.From), args[0],
                   UnixSeconds(q.TimeRange.To));
  };
  m["unixEpochGroup"] = [](const Query& q, const Args& args) {
    return GroupMacro(q, args, "unixEpochGroup", false);
  };
  return m;
}

}  // namespace

const sqlutil::Macros& RedshiftMacros() {
  // Initialised once even under concurrent first calls, and never deleted, so the reference stays
  // valid during program shutdown.
  static const sqlutil::Macros* macros = new sqlutil::Macros(Build());
  return *macros;
}

// Day, week, month and year units are measured on the calendar from now, so the length of "1M"
// varies: 31 days from 15 January, 28 from 15 February 2023. Other text, including "1h30m" or a
// lone "d", goes to ParseDuration.
Result<std::chrono::nanoseconds> ParseInterval(std::string_view text, Time now) {
  if (text.size() >= 2) {
    const char unit = text.back();
    std::string_view digits = text.substr(0, text.size() - 1);
    bool all_digits =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Case matters here: "5M" is five months, while "5m" falls through and means five minutes.
    if (all_digits && (unit == 'd' || unit == 'w' || unit == 'M' || unit == 'y')) {
      int64_t n = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (r.ec != std::errc() || n > 1'000'000)
        return Errorf("invalid interval %q", std::string(text));
      const int64_t ns = now.unix_nanos;
      int64_t day = ns / 86'400'000'000'000;
      // Rounds down to the day containing now for times before the epoch too. The time of day is
      // dropped, so the result is a whole number of days.
      if (ns % 86'400'000'000'000 < 0) --day;
      int64_t y = 0;
      unsigned m = 0, d = 0;
      CivilFromDays(day, &y, &m, &d);
      int64_t target = day;
      switch (unit) {
        case 'd':
          target = AddDate(y, m, d, 0, 0, n);
          break;
        case 'w':
          target = AddDate(y, m, d, 0, 0, 7 * n);
          break;
        case 'M':
          target = AddDate(y, m, d, 0, n, 0);
          break;
        default:
          target = AddDate(y, m, d, n, 0, 0);
          break;
      }
      return std::chrono::nanoseconds((target - day) * 86'400'000'000'000);
    }
  }
  return ParseDuration(text);
}

// Prints the shortest digits that read back as the same double, plain for exponents from -4 to 5
// and scientific beyond: 86400 stays "86400", 2592000 becomes "2.592e+06".
std::string FormatSeconds(double seconds) {
  if (seconds == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // d[.ddd]e±XX, shortest digits
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  // The decimal exponent is read back from the scientific text, since it decides the notation;
  // atoi accepts its plus sign and leading zero.
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    return Sprintf("%se%s%02d", mant, exp < 0 ? "-" : "+", exp < 0 ? -exp : exp);
  }
  r = std::to_chars(buf, buf + sizeof(buf), seconds, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace vt::redshift
