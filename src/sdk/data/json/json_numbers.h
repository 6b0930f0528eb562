// Number text of frame JSON values (internal).
//
// Floats: the fewest digits that read back to the same value, in plain
// decimal when 1e-6 <= |v| < 1e21 (or v is zero) and in exponent form with
// at least two exponent digits otherwise (1e-07, 1.5e+21). For float32 the
// digits and the range test are those of single precision. (Unlike
// FormatFloatJSON in core, the exponent keeps two digits.)
//
// Thread-safety: pure functions.
#ifndef VT_SDK_DATA_JSON_JSON_NUMBERS_H_
#define VT_SDK_DATA_JSON_JSON_NUMBERS_H_

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace vt::data::json_internal {

// REQUIRES: v is finite.
template <class F>
inline void AppendFloat(std::string& out, F v) {
  char buf[64];
  F a = std::fabs(v);
  bool plain = a == 0 || (a >= static_cast<F>(1e-6) && a < static_cast<F>(1e21));
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         plain ? std::chars_format::fixed : std::chars_format::scientific);
  out.append(buf, r.ptr);
}

template <class I>
inline void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace vt::data::json_internal

#endif  // VT_SDK_DATA_JSON_JSON_NUMBERS_H_
