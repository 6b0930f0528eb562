/*
 * Checks the time texts against fixed tables, in both directions where a parser exists, and also
 * the header name helper of core/text.h. The instants are literals, so the results depend on
 * neither the clock nor the local zone.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vt {
namespace {

// Only the nano text is parsed back, as the plain one has lost the fraction. The case of -1 ns
// with a negative offset covers rounding below the epoch.
TEST(Time, Rfc3339RoundTrips) {
  struct Case {
    Time t;
    const char* nano;
    const char* plain;
  } cases[] = {
      {Time{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time{1'500'000, 0}, "1970-01-01T00:00:00.0015Z", "1970-01-01T00:00:00Z"},
      {Time{1714557600'123456789, 7200}, "2024-05-01T12:00:00.123456789+02:00",
       "2024-05-01T12:00:00+02:00"},
      {Time{-1, -3600}, "1969-12-31T22:59:59.999999999-01:00", "1969-12-31T22:59:59-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t), c.plain);
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.ok()) << c.nano;
    EXPECT_EQ(back->unix_nanos, c.t.unix_nanos);
    // Compared separately because equality of Time ignores the offset.
    EXPECT_EQ(back->offset_seconds, c.t.offset_seconds);
  }
  EXPECT_EQ(FormatLogTimestamp(Time{1714557600'123456789, 0}), "2024-05-01T10:00:00.123456Z");
  // In order: empty, no time, month 13, no zone, a point without digits, an offset without its
  // colon.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T00:00:00",
                          "2024-05-01T00:00:00.Z", "2024-05-01T00:00:00+0200"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// Covers each unit, dropped zeros, and the sign.
TEST(Time, DurationText) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {{0, "0s"},
               {999, "999ns"},
               {1500, "1.5\xC2\xB5s"},
               {250'000'000, "250ms"},
               {1'500'000'000, "1.5s"},
               {90'000'000'000, "1m30s"},
               {7'200'000'000'000, "2h0m0s"},
               {-1'000'000, "-1ms"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want);
}

TEST(Text, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-VANTREL-har-capture"), "X-Vantrel-Har-Capture");
  EXPECT_EQ(CanonicalHeaderKey("fromalert"), "Fromalert");
  // The space is not a token character, so nothing is capitalized.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace vt
