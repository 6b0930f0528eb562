/*
 * Checks the readable time text and the header date parser against tables of fixed instants.
 * Refused dates are expected as nullopt in the same table as accepted ones, so one comparison
 * covers both.
 */
#include "core/time_text.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

// The cases cover the epoch, a shortened fraction, an offset shown twice in place of "UTC", and an
// instant before 1970 whose offset has a half hour.
TEST(TimeText, ShowsFractionOffsetAndZoneName) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {Time{}, "1970-01-01 00:00:00 +0000 UTC"},
      {Time::FromUnixNanos(1'704'164'645'500'000'000), "2024-01-02 03:04:05.5 +0000 UTC"},
      {Time::FromUnixNanos(0, 7200), "1970-01-01 02:00:00 +0200 +0200"},
      {Time::FromUnixNanos(-1, -5400), "1969-12-31 22:29:59.999999999 -0130 -0130"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatTimeText(c.t), c.want);
}

// The leap second case lands on 2004-03-01 00:00:00, since second 60 of the last minute of
// February 29 counts as the next midnight. Most refused texts break one rule each: a missing "Z",
// month 13, a letter O among the digits, a year before 1970, hour 24, an unknown month name,
// minute 61, no weekday.
TEST(TimeText, HeaderDatesInBothLayouts) {
  constexpr int64_t kT = 1440938160;  // 2015-08-30 12:36:00 UTC
  struct Case {
    const char* text;
    HeaderDateLayout layout;
    std::optional<int64_t> want;
  } cases[] = {
      {"20150830T123600Z", HeaderDateLayout::kAmz, kT},
      {"Sun, 30 Aug 2015 12:36:00 GMT", HeaderDateLayout::kHTTP, kT},
      {"Sun, 29 Feb 2004 23:59:60 GMT", HeaderDateLayout::kHTTP, 1078099200},  // leap second
      // Either layout refuses the other's text.
      {"Sun, 30 Aug 2015 12:36:00 GMT", HeaderDateLayout::kAmz, std::nullopt},
      {"20150830T123600Z", HeaderDateLayout::kHTTP, std::nullopt},
      {"", HeaderDateLayout::kAmz, std::nullopt},
      {"20150830T123600", HeaderDateLayout::kAmz, std::nullopt},
      {"2015-08-30T12:36:00Z", HeaderDateLayout::kAmz, std::nullopt},
      {"20151330T123600Z", HeaderDateLayout::kAmz, std::nullopt},
      {"2015083OT123600Z", HeaderDateLayout::kAmz, std::nullopt},
      {"19690830T123600Z", HeaderDateLayout::kAmz, std::nullopt},
      {"20150830T243600Z", HeaderDateLayout::kAmz, std::nullopt},
      {"Sun, 30 Agu 2015 12:36:00 GMT", HeaderDateLayout::kHTTP, std::nullopt},
      {"Sun, 30 Aug 2015 12:61:00 GMT", HeaderDateLayout::kHTTP, std::nullopt},
      {"Sun, 30 Aug 2015 12:36", HeaderDateLayout::kHTTP, std::nullopt},
      {"30 Aug 2015 12:36:00 GMT", HeaderDateLayout::kHTTP, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseHeaderDate(c.text, c.layout), c.want) << c.text;
}

}  // namespace
}  // namespace vt
