/*
 * Runs ParseDuration over tables of texts, once for the parsed values and once for the exact error
 * messages. Each row carries its own options, so the default and the stricter settings go through
 * the same loop. A new case needs just a new row.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace vt {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr DurationOptions kDefault;
// With signs off, a leading "-" is not stripped and fails as a number without digits; with the
// micro sign off, "µs" is an unknown unit.
constexpr DurationOptions kUnsignedAscii{.allow_sign = false, .allow_micro_sign = false};

// The long rows sit on the edges of int64: ...807s is INT64_MAX, and ...808s fits when negative
// but not when positive. "3000000h" is refused by the check before the unit multiplication (at
// most 2562047 hours fit), and the twenty nines already while their digits are read.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    DurationOptions options;
    std::optional<nanoseconds> want;  // nullopt: an error
  } cases[] = {
      {"0", kDefault, 0ns},
      {"-0", kDefault, 0ns},
      {"300ms", kDefault, 300ms},
      {"1h30m", kDefault, 90min},
      {"1.5h", kDefault, 90min},
      {".5s", kDefault, 500ms},
      {"5.s", kDefault, 5s},
      {"+5s", kDefault, 5s},
      {"-1.5h", kDefault, -90min},
      {"1us", kDefault, 1us},
      {"1.2\xC2\xB5s", kDefault, 1200ns},
      {"1.2\xCE\xBCs", kDefault, 1200ns},
      {"1.0000000001s", kDefault, 1s},  // below a nanosecond is cut off
      {"2562047h47m16.854775807s", kDefault, nanoseconds(INT64_MAX)},
      {"-2562047h47m16.854775808s", kDefault, nanoseconds(INT64_MIN)},
      {"2562047h47m16.854775808s", kDefault, std::nullopt},
      {"3000000h", kDefault, std::nullopt},
      {"99999999999999999999ns", kDefault, std::nullopt},
      {"", kDefault, std::nullopt},
      {"-", kDefault, std::nullopt},
      {".", kDefault, std::nullopt},
      {".s", kDefault, std::nullopt},
      {"s", kDefault, std::nullopt},
      {"5", kDefault, std::nullopt},
      {"5x", kDefault, std::nullopt},
      {"1.2.3s", kDefault, std::nullopt},
      {"5s ", kDefault, std::nullopt},
      {"1d", kDefault, std::nullopt},
      {"60s", kUnsignedAscii, 60s},
      {"1h30m", kUnsignedAscii, 90min},
      {"-5s", kUnsignedAscii, std::nullopt},
      {"+5s", kUnsignedAscii, std::nullopt},
      {"1\xC2\xB5s", kUnsignedAscii, std::nullopt},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.text, c.options);
    if (c.want) {
      // ASSERT, not EXPECT: the next line reads the value, which a failed Result does not hold.
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      // The streamed part is evaluated when the expectation fails, that is, when there is a value
      // to print.
      EXPECT_FALSE(got.ok()) << c.text << " gave " << got->count();
    }
  }
}

// In "1h.m" the first pair is good and the second has no digits; the message still quotes the
// whole input, not the part left to read. A missing or unknown unit also lists the accepted units,
// which depend on allow_micro_sign.
TEST(ParseDuration, ErrorsNameTheInputAndWhatWasExpected) {
  struct Case {
    const char* text;
    DurationOptions options;
    const char* want;
  } cases[] = {
      {"", kDefault, "invalid duration \"\""},
      {"1h.m", kDefault, "invalid duration \"1h.m\""},
      {"5", kDefault,
       "invalid duration \"5\": a number without a unit (expected ns, us, µs, ms, s, m or h)"},
      {"5x", kDefault,
       "invalid duration \"5x\": unknown unit \"x\" (expected ns, us, µs, ms, s, m or h)"},
      {"5\xC2\xB5s", kUnsignedAscii,
       "invalid duration \"5µs\": unknown unit \"µs\" (expected ns, us, ms, s, m or h)"},
  };
  for (const Case& c : cases) {
    Result<nanoseconds> got = ParseDuration(c.text, c.options);
    // Stops here on an unexpected success, since error() would then be the success value and its
    // message of no use.
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace vt
