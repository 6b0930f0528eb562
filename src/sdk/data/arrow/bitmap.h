// Byte-per-element flags to Arrow bitmaps (validity and boolean data).
//
// Arrow bitmaps are least-significant-bit first: element i is bit (i % 8)
// of byte (i / 8). The frame model keeps one byte per element, so encoding
// packs eight bytes into one, eight at a time with a multiply.
//
// Thread-safety: pure functions.
#ifndef VT_SDK_DATA_ARROW_BITMAP_H_
#define VT_SDK_DATA_ARROW_BITMAP_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vt::data::arrow_internal {

// The flag packing below reads eight flags as one integer.
static_assert(std::endian::native == std::endian::little, "Arrow output is little-endian");

// Bytes of a bitmap of n elements.
constexpr size_t BitmapBytes(size_t n) { return (n + 7) / 8; }

// Eight flag bytes (any non-zero byte counts as set) to one bitmap byte.
inline uint8_t PackEight(uint64_t x) {
  // Fold every bit of each byte into that byte's lowest bit; shifts below 8
  // never carry a neighbour's bits into bit 0.
  x |= x >> 4;
  x |= x >> 2;
  x |= x >> 1;
  x &= 0x0101010101010101ULL;
  // Moves bit 0 of byte k to bit 56 + k without carries.
  return static_cast<uint8_t>((x * 0x0102040810204080ULL) >> 56);
}

// Writes the bitmap of `n` flag bytes to `out`, which must have room for
// BitmapBytes(n) bytes. Bits past n in the last byte are zero.
inline void PackBits(const uint8_t* flags, size_t n, uint8_t* out) {
  size_t full = n / 8;
  for (size_t i = 0; i < full; ++i) {
    uint64_t x;
    std::memcpy(&x, flags + i * 8, 8);
    out[i] = PackEight(x);
  }
  size_t rest = n % 8;
  if (rest != 0) {
    uint64_t x = 0;
    std::memcpy(&x, flags + full * 8, rest);
    out[full] = PackEight(x);
  }
}

// Number of zero bytes among n flags (the null count of a validity array).
// Counted eight at a time without a popcount instruction, which the
// baseline x86-64 target lacks (the builtin becomes a library call).
inline size_t CountZeros(const uint8_t* flags, size_t n) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  size_t zeros = 0;
  size_t full = n / 8;
  for (size_t i = 0; i < full; ++i) {
    uint64_t x;
    std::memcpy(&x, flags + i * 8, 8);
    // Bit 7 of each byte set exactly when the byte is zero.
    const uint64_t z = ~(((x & kLow7) + kLow7) | x | kLow7);
    zeros += static_cast<size_t>(((z >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (size_t i = full * 8; i < n; ++i) zeros += flags[i] == 0;
  return zeros;
}

}  // namespace vt::data::arrow_internal

#endif  // VT_SDK_DATA_ARROW_BITMAP_H_
