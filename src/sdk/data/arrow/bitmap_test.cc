#include "sdk/data/arrow/bitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vt::data::arrow_internal {
namespace {

// Reference: bit i of byte i/8 is set when flag i is non-zero.
std::vector<uint8_t> SlowPack(const std::vector<uint8_t>& flags) {
  std::vector<uint8_t> out(BitmapBytes(flags.size()), 0);
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i] != 0) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return out;
}

TEST(BitmapTest, PacksLeastSignificantBitFirstForEveryLengthAndByteValue) {
  // Lengths around the 8-byte step, and flag bytes that are not 0/1 (any
  // non-zero byte counts as set).
  const uint8_t kValues[] = {0, 1, 2, 0x80, 0xff, 0x10};
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65}) {
    std::vector<uint8_t> flags(n);
    for (size_t i = 0; i < n; ++i) flags[i] = kValues[(i * 7 + n) % 6];
    std::vector<uint8_t> got(BitmapBytes(n), 0xAA);  // garbage must be overwritten
    PackBits(flags.data(), n, got.data());
    EXPECT_EQ(got, SlowPack(flags)) << "n=" << n;
    size_t zeros = 0;
    for (uint8_t f : flags) zeros += f == 0;
    EXPECT_EQ(CountZeros(flags.data(), n), zeros);
  }
}

TEST(BitmapTest, KnownPatterns) {
  const uint8_t alternating[] = {1, 0, 1, 0, 1, 0, 1, 0, 1};
  uint8_t out[2];
  PackBits(alternating, 9, out);
  EXPECT_EQ(out[0], 0x55);
  EXPECT_EQ(out[1], 0x01);  // bits past the length stay zero
}

}  // namespace
}  // namespace vt::data::arrow_internal
