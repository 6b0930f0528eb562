// Type table, scan types, database type names and the time parsers.
#include "redshift/driver/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>

namespace vt::redshift::driver {
namespace {

using sqlutil::ScanKind;
using sqlutil::ScanType;

// A numeric column named exactly "time" scans as a time in the INT4, NUMERIC, FLOAT4 and FLOAT
// rows, while INT8 keeps kInt64 and the capitalised "Time" keeps kFloat64. A nullable column gives
// a pointer type in the INT2 and FLOAT4 rows, but the nullable INT row stays plain.
TEST(TypesTest, ScanTypesAndDatabaseTypeNames) {
  struct Case {
    std::string_view type, column;
    int32_t nullable;
    ScanType scan;
    std::string_view db_name;
    // False for NAME and VARBYTE, which fall back to "VARCHAR". SUPER reports the same name with
    // the flag true, so the name alone does not tell a mapped type from a fallback.
    bool known;
  };
  const Case cases[] = {
      {"INT2", "a", 0, ScanType::Plain(ScanKind::kInt16), "SMALLINT", true},
      {"INT2", "a", 1, ScanType::Pointer(ScanKind::kInt16), "SMALLINT", true},
      {"INT", "a", 1, ScanType::Plain(ScanKind::kInt32), "INTEGER", true},
      {"INT4", "time", 1, ScanType::Plain(ScanKind::kTime), "INTEGER", true},
      {"INT8", "time", 1, ScanType::Plain(ScanKind::kInt64), "BIGINT", true},
      {"NUMERIC", "a", 1, ScanType::Plain(ScanKind::kFloat64), "DECIMAL", true},
      {"NUMERIC", "time", 1, ScanType::Plain(ScanKind::kTime), "DECIMAL", true},
      {"FLOAT4", "a", 0, ScanType::Plain(ScanKind::kFloat32), "REAL", true},
      {"FLOAT4", "a", 1, ScanType::Pointer(ScanKind::kFloat32), "REAL", true},
      {"FLOAT4", "time", 1, ScanType::Plain(ScanKind::kTime), "REAL", true},
      {"FLOAT8", "Time", 1, ScanType::Plain(ScanKind::kFloat64), "DOUBLE", true},
      {"FLOAT", "time", 1, ScanType::Plain(ScanKind::kTime), "DOUBLE", true},
      {"BOOL", "a", 1, ScanType::Plain(ScanKind::kBool), "BOOLEAN", true},
      {"DATE", "a", 1, ScanType::Plain(ScanKind::kString), "DATE", true},
      {"TIMETZ", "a", 1, ScanType::Plain(ScanKind::kTime), "TIMETZ", true},
      {"TIMESTAMPTZ", "a", 1, ScanType::Plain(ScanKind::kTime), "TIMESTAMPTZ", true},
      {"BPCHAR", "a", 1, ScanType::Plain(ScanKind::kString), "CHAR", true},
      {"CHARACTER VARYING", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", true},
      {"SUPER", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", true},
      {"GEOMETRY", "a", 1, ScanType::Plain(ScanKind::kString), "GEOMETRY", true},
      {"NAME", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", false},
      {"VARBYTE", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanTypeFor(c.type, c.column, c.nullable), c.scan) << c.type << " " << c.column;
    // Starts at false for each row, so a row that wants true passes only if the call sets the
    // flag.
    bool known = false;
    EXPECT_EQ(DatabaseTypeName(c.type, &known), c.db_name) << c.type;
    EXPECT_EQ(known, c.known) << c.type;
  }
}

TEST(TypesTest, TimeParsers) {
  struct Case {
    // The kind picks the parser: "date" goes to DateText, "clock" to ParseClock without a zone,
    // and "ts" and "tstz" to ParseTimestamp, where only "tstz" takes the trailing "+00".
    std::string_view kind, text;
    std::string want;  // the date's text, RFC 3339 of the instant, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"date", "2024-01-02", "2024-01-02T00:00:00Z", true},
      // The open end of warehouse tables and the first day: exact text,
      // far outside the range of nanosecond instants.
      {"date", "9999-12-31", "9999-12-31T00:00:00Z", true},
      {"date", "0001-01-01", "0001-01-01T00:00:00Z", true},
      {"date", "1600-02-29", "1600-02-29T00:00:00Z", true},
      {"date", "1700-02-29", "invalid time \"1700-02-29\": day out of range", false},
      {"date", "2024-01-02 ", "invalid time \"2024-01-02 \": extra text \" \"", false},
      {"date", "2024-02-30", "invalid time \"2024-02-30\": day out of range", false},
      {"date", "2024-1-02",
       "invalid time \"2024-1-02\": expected the form YYYY-MM-DD; \"1-02\" is not MM", false},
      {"date", "24-01-02",
       "invalid time \"24-01-02\": expected the form YYYY-MM-DD; \"24-01-02\" is not YYYY", false},
      {"ts", "2024-01-02 03:04:05.123456", "2024-01-02T03:04:05.123456Z", true},
      {"ts", "2024-01-02 3:04:05", "2024-01-02T03:04:05Z", true},
      {"ts", "2024-01-02 24:00:00", "invalid time \"2024-01-02 24:00:00\": hour out of range",
       false},
      {"ts", "2024-01-02 03:04:05+00",
       "invalid time \"2024-01-02 03:04:05+00\": extra text \"+00\"", false},
      {"tstz", "1999-12-31 23:59:59.5+00", "1999-12-31T23:59:59.5Z", true},
      {"tstz", "2024-01-02 03:04:05",
       "invalid time \"2024-01-02 03:04:05\": expected the form YYYY-MM-DD HH:MM:SS+00; it "
       "ends where \"+00\" should be",
       false},
      {"clock", "03:04:05+00", "invalid time \"03:04:05+00\": extra text \"+00\"", false},
  };
  for (const Case& c : cases) {
    // VT_ASSIGN_OR_RETURN needs an enclosing function that returns a Result. The lambda supplies
    // one, so a parser's error lands in got instead of leaving the test body.
    Result<std::string> got = [&]() -> Result<std::string> {
      if (c.kind == "date") {
        char buf[kDateTextSize];
        VT_ASSIGN_OR_RETURN(std::string_view text, DateText(c.text, buf));
        // Copied into a string while buf is still in scope, since the view may point into it.
        return std::string(text);
      }
      VT_ASSIGN_OR_RETURN(Time t, c.kind == "clock" ? ParseClock(c.text, false)
                                                    : ParseTimestamp(c.text, c.kind == "tstz"));
      // Comparing formatted text also pins the normal form: an hour written as "3" comes back as
      // "03", and a fraction of ".5" is not padded with zeros.
      return FormatRFC3339Nano(t);
    }();
    if (c.ok) {
      // ASSERT rather than EXPECT, because the next line dereferences got and that needs a value.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

// Timestamps beyond the nanosecond range clamp to its ends, never wrap,
// and say so; the ends themselves are exact.
TEST(TypesTest, TimestampsOutsideTheNanosecondRangeClamp) {
  struct Case {
    std::string_view text;
    bool tz;
    // The ends follow from INT64_MAX nanoseconds being 9223372036.854775807 seconds, which is
    // 2262-04-11 23:47:16.854775807. One nanosecond more clamps. At the low end 00:12:44 is
    // -9223372036 whole seconds, that is INT64_MIN + 854775808.
    int64_t want;
    bool clamped;
  };
  const Case cases[] = {
      {"9999-12-31 23:59:59", false, INT64_MAX, true},
      {"9999-12-31 23:59:59+00", true, INT64_MAX, true},
      {"0001-01-01 00:00:00", false, INT64_MIN, true},
      {"2262-04-11 23:47:16.854775807", false, INT64_MAX, false},
      {"2262-04-11 23:47:16.854775808", false, INT64_MAX, true},
      {"2262-04-11 23:47:17", false, INT64_MAX, true},
      {"1677-09-21 00:12:43.145224192+00", true, INT64_MIN, false},
      {"1677-09-21 00:12:43.145224191", false, INT64_MIN, true},
      {"1677-09-21 00:12:44", false, INT64_MIN + 854775808, false},
      {"2262-04-11 23:47:16", false, INT64_MAX - 854775807, false},
  };
  for (const Case& c : cases) {
    bool clamped = false;
    auto t = ParseTimestamp(c.text, c.tz, &clamped);
    // Leaving the range is not an error: the parse succeeds and only the clamped flag reports it.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->unix_nanos, c.want) << c.text;
    EXPECT_EQ(clamped, c.clamped) << c.text;
  }
  bool clamped = false;
  // The last whole second that fits: 9223372036 * 10^9 is below INT64_MAX by 854775807, so one
  // second more must clamp.
  EXPECT_EQ(EpochSeconds(9223372036, &clamped).unix_nanos, 9223372036000000000);
  EXPECT_FALSE(clamped);
  EXPECT_EQ(EpochSeconds(9223372037, &clamped).unix_nanos, INT64_MAX);
  EXPECT_TRUE(clamped);
  // Cleared because the previous call left it true, which would let the last check pass even if
  // the call set nothing.
  clamped = false;
  EXPECT_EQ(EpochSeconds(INT64_MIN, &clamped).unix_nanos, INT64_MIN);
  EXPECT_TRUE(clamped);
}

TEST(TypesTest, ClockTimesLieOnTheEpochDayAndTakeAZoneOffsetForTimetz) {
  // Year 0 would wrap the nanosecond count into a meaningless date.
  auto at = [](int64_t secs) { return EpochSeconds(secs); };
  EXPECT_EQ(*ParseClock("03:04:05", false), at(3 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(*ParseClock("03:04:05+00", true), at(3 * 3600 + 4 * 60 + 5));
  // The offset is subtracted to reach UTC, so 03:04:05+02 becomes 01:04:05, and the -01:30 below
  // moves the clock forward to 04:34:05.
  EXPECT_EQ(*ParseClock("03:04:05+02", true), at(1 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(*ParseClock("03:04:05-01:30", true), at(4 * 3600 + 34 * 60 + 5));
  // The hours of an offset need two digits.
  EXPECT_FALSE(ParseClock("03:04:05+2", true).ok());
}

TEST(TypesTest, NumericTextAndEpochTruncation) {
  EXPECT_EQ(*ParseFloat64("12.345"), 12.345);
  EXPECT_EQ(*ParseFloat64("+1e3"), 1000);
  // Malformed text and a well-formed number too large for a double give different messages, so a
  // caller can tell them apart.
  EXPECT_EQ(ParseFloat64("1,5").error().Message(), "invalid number \"1,5\"");
  EXPECT_EQ(ParseFloat64("1e400").error().Message(), "number \"1e400\" is out of range");
  // Truncation goes toward zero; rounding down would give -2.
  EXPECT_EQ(TruncateToInt64(-1.9), -1);
  EXPECT_EQ(TruncateToInt64(1e300), INT64_MAX);
  EXPECT_EQ(TruncateToInt64(-1e300), INT64_MIN);
  // This is 2^63, one more than INT64_MAX. Converting such a double to int64_t directly is
  // undefined in C++, so the result has to be clamped first. The next line's -2^63 is exactly
  // INT64_MIN and needs no clamping.
  EXPECT_EQ(TruncateToInt64(9223372036854775808.0), INT64_MAX);
  EXPECT_EQ(TruncateToInt64(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(std::nan("")), INT64_MIN);
}

// The canonical-timestamp fast path against the C library's calendar, in
// each of its modes (plain, with the per-column date memory, reading the
// fraction from a padded buffer), then texts it must turn away.
TEST(TypesTest, CanonicalTimestampsAgreeWithTheCalendar) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  // Lives across all iterations, so the memory is exercised both by repeated dates and by changes
  // of date.
  TimestampDay day;
  int64_t prev_day_key = -1;
  for (int i = 0; i < 20000; ++i) {
    struct tm tm = {};
    // Runs of rows on one date, as results have, then a jump.
    if (i % 7 == 0 || prev_day_key < 0) {
      // The key, 1 to 9999, is the year itself, and month and day are derived from it, so an
      // unchanged key repeats the whole date. Key 2024 gives 2024 % 12 = 8, September, and day 1 +
      // 2024 % 30 = 15.
      prev_day_key = static_cast<int64_t>(rng() % 9999) + 1;
    }
    tm.tm_year = static_cast<int>(prev_day_key) - 1900;
    tm.tm_mon = static_cast<int>(prev_day_key % 12);
    const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int y = tm.tm_year + 1900;
    const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
    tm.tm_mday = 1 + static_cast<int>(prev_day_key % (mdays[tm.tm_mon] + (tm.tm_mon == 1 && leap)));
    tm.tm_hour = static_cast<int>(rng() % 24);
    tm.tm_min = static_cast<int>(rng() % 60);
    tm.tm_sec = static_cast<int>(rng() % 60);
    // Ten digits are one more than nanoseconds can hold, to check that the extra digit is cut off
    // and not rounded.
    const int digits = static_cast<int>(rng() % 11);  // 0 (no fraction) .. 10
    char frac[16] = "";
    int64_t ns = 0;
    if (digits > 0) {
      frac[0] = '.';
      for (int d = 0; d < digits; ++d) {
        const int c = static_cast<int>(rng() % 10);
        frac[1 + d] = static_cast<char>('0' + c);
        // Digit d weighs 10^(8-d), so ".5" adds 500000000. The tenth digit is written to the text
        // but left out of the expected count.
        if (d < 9) ns += c * static_cast<int64_t>(std::pow(10, 8 - d));
      }
      frac[1 + digits] = 0;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d%s", y, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    // timegm reads the fields as UTC, so the expected value does not depend on the time zone of
    // the machine.
    const int64_t secs = static_cast<int64_t>(timegm(&tm));
    std::string padded(text);
    // Spare capacity behind the text for the padded mode, which may read past its end.
    padded.reserve(padded.size() + 16);
    std::string tz = std::string(text) + "+00";
    // Instants beyond the nanosecond range are left to the general parser,
    // which clamps them.
    const __int128 exact = static_cast<__int128>(secs) * 1000000000 + ns;
    // Computed in 128 bits because the years run to 9999: about 2.5 * 10^11 seconds times 10^9
    // would overflow int64_t before it could be compared.
    if (exact < INT64_MIN || exact > INT64_MAX) {
      Time got;
      // The fast path has to refuse here rather than clamp, since its result has no way to report
      // clamping.
      ASSERT_FALSE(ParseCanonicalTimestamp(padded, false, &got, &day, true)) << text;
      bool clamped = false;
      auto t = ParseTimestamp(text, false, &clamped);
      ASSERT_TRUE(t.ok()) << text;
      EXPECT_TRUE(clamped) << text;
      EXPECT_EQ(t->unix_nanos, exact < 0 ? INT64_MIN : INT64_MAX) << text;
      continue;
    }
    const int64_t want = static_cast<int64_t>(exact);
    // Mode 0 uses neither option, mode 1 adds the date memory, and mode 2 adds the padded read as
    // well. All three must give the same count.
    for (int mode = 0; mode < 3; ++mode) {
      Time got;
      ASSERT_TRUE(ParseCanonicalTimestamp(padded, false, &got, mode > 0 ? &day : nullptr, mode > 1))
          << text << " mode " << mode;
      ASSERT_EQ(got.unix_nanos, want) << text << " mode " << mode;
    }
    Time got;
    ASSERT_TRUE(ParseCanonicalTimestamp(tz, true, &got, &day, true)) << tz;
    ASSERT_EQ(got.unix_nanos, want) << tz;
  }

  // Covers impossible dates, fields just past their range, wrong separators and broken fractions.
  // 1900 is divisible by 100 but not by 400, so it has no 29 February. The characters '/' and ':'
  // sit directly below '0' and above '9' in ASCII, which catches a digit test that is off by one.
  const char* rejected[] = {
      "2024-02-30 00:00:00",           "2023-02-29 00:00:00",    "1900-02-29 00:00:00",
      "2024-13-01 00:00:00",           "2024-00-01 00:00:00",    "2024-01-00 00:00:00",
      "2024-01-01 24:00:00",           "2024-01-01 00:60:00",    "2024-01-01 00:00:60",
      "2024-01-01T00:00:00",           "2024/01/01 00:00:00",    "2024-01-01 00:00:0",
      "2024-01-01 00:00:00.",          "2024-01-01 00:00:00.1x", "2024-01-01 00:00:00x",
      "2024-0a-01 00:00:00",           "20:4-01-01 00:00:00",    "2024-01-01 0a:00:00",
      "2024-01-01 00:00:00.12345678/",
  };
  for (const char* text : rejected) {
    std::string padded(text);
    padded.reserve(padded.size() + 16);
    for (int mode = 0; mode < 3; ++mode) {
      // A new memory for each attempt, so no date remembered from another text can affect the
      // outcome.
      TimestampDay fresh;
      Time got;
      EXPECT_FALSE(
          ParseCanonicalTimestamp(padded, false, &got, mode > 0 ? &fresh : nullptr, mode > 1))
          << text << " mode " << mode;
    }
  }
  // A remembered date is only reused for the same ten bytes.
  TimestampDay memo;
  Time got;
  ASSERT_TRUE(ParseCanonicalTimestamp("2024-02-28 00:00:00", false, &got, &memo));
  // Differs from the remembered date only in the last two bytes, so a comparison of year and month
  // alone would let it through.
  EXPECT_FALSE(ParseCanonicalTimestamp("2024-02-30 00:00:00", false, &got, &memo));
  // Comes after a refused date and shares nine bytes with the first one. The memory must yield the
  // 29th here, neither the remembered 28th nor anything left by the failed call.
  ASSERT_TRUE(ParseCanonicalTimestamp("2024-02-29 01:00:00", false, &got, &memo));
  EXPECT_EQ(FormatRFC3339Nano(got), "2024-02-29T01:00:00Z");
}

}  // namespace
}  // namespace vt::redshift::driver
