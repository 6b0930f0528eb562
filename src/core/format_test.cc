/*
 * Tests the formatter by its output: one table for the printf verbs, and one that prints the same
 * doubles in the %v and the JSON style to pin down where they part.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt {
namespace {

TEST(Format, GoVerbs) {
  Error e = Error::New("bad");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%v|%d|%s", 42, -7, "x"), "42|-7|x"},
      {Sprintf("%q", "a\"b\n\x01é"), R"("a\"b\n\x01é")"},
      {Sprintf("%v %v %v", 1e6, 0.5, 1e-5), "1e+06 0.5 1e-05"},
      {Sprintf("%f %.2f %g", 1.5, 2.345, 100000.0), "1.500000 2.35 100000"},
      {Sprintf("%v %s", e, Error()), "bad <nil>"},
      {Sprintf("%w", e), "bad"},
      {Sprintf("%T", "int64"), "int64"},
      {Sprintf("%5d|%-4s|%05d|%x", 42, "ab", -3, 255), "   42|ab  |-0003|ff"},
      {Sprintf("100%% %d", 1), "100% 1"},
      {Sprintf("%d %v"), "%!d(MISSING) %!v(MISSING)"},
      {Sprintf("%v %v", true, nullptr), "true <nil>"},
      {Sprintf("%v", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%v %v", std::nan(""), -std::numeric_limits<double>::infinity()), "NaN -Inf"},
      {Sprintf("%v", 1.1f), "1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FloatForms) {
  struct Case {
    double v;
    const char* g;
    const char* json;
  } cases[] = {
      {100000, "100000", "100000"},
      {1e6, "1e+06", "1000000"},
      {1234567, "1.234567e+06", "1234567"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {123456789012345678.0, "1.2345678901234568e+17", "123456789012345680"},
      {-2.5, "-2.5", "-2.5"},
      {0, "0", "0"},
  };
  for (const auto& c : cases) {
    // 1e6 already takes the exponent form in %v, while JSON stays plain until 1e21; at the small
    // end the switch comes below 1e-4 and below 1e-6.
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.v;
    EXPECT_EQ(FormatFloatJSON(c.v), c.json) << c.v;
  }
  // With 32 bits the shortest text is that of the float; as a double the same value has many more
  // digits.
  EXPECT_EQ(FormatFloatJSON(0.1f, 32), "0.1");
}

}  // namespace
}  // namespace vt
