// Go-style printf formatting, so that the system's messages read exactly as
// written: %v %+v %s %q %d %f %e %g %x %X %t %T %w %c and %%, with flags,
// width and precision. %T prints the argument's text as given (callers pass
// a type name). %w prints an error like %v; `Errorf` keeps it as a cause.
//
// Thread-safety: pure functions.
#ifndef VT_CORE_FORMAT_H_
#define VT_CORE_FORMAT_H_

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace vt {

// One formatting operand, borrowed for the duration of the call.
class FmtArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat64, kFloat32, kString, kError };

  FmtArg(std::nullptr_t) : kind_(Kind::kNil) {}  // NOLINT
  FmtArg(bool b) : kind_(Kind::kBool), i_(b) {}  // NOLINT
  template <std::signed_integral T>
  FmtArg(T v) : kind_(Kind::kInt), i_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : kind_(Kind::kUint), u_(v) {}  // NOLINT
  FmtArg(double v) : kind_(Kind::kFloat64), d_(v) {}                           // NOLINT
  FmtArg(float v) : kind_(Kind::kFloat32), d_(v) {}                            // NOLINT
  FmtArg(std::string_view s) : kind_(Kind::kString), s_(s) {}                  // NOLINT
  FmtArg(const std::string& s) : kind_(Kind::kString), s_(s) {}                // NOLINT
  FmtArg(const char* s) : kind_(Kind::kString), s_(s) {}                       // NOLINT
  FmtArg(const Error& e) : kind_(Kind::kError), e_(&e) {}                      // NOLINT

  Kind kind() const { return kind_; }
  bool b() const { return i_ != 0; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  std::string_view s() const { return s_; }
  const Error& e() const { return *e_; }

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double d_;
  };
  std::string_view s_;
  const Error* e_ = nullptr;
};

// Formats with Go's verbs. Every `%w` operand that is a non-null error is
// appended to `wrapped` when given.
std::string GoSprintf(std::string_view format, std::span<const FmtArg> args,
                      std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return GoSprintf(format, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return GoSprintf(format, list);
  }
}

// An error whose message is the formatted text and whose causes are the
// `%w` operands.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::vector<Error> wrapped;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = GoSprintf(format, {}, &wrapped);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    msg = GoSprintf(format, list, &wrapped);
  }
  return WrapWithMessage(std::move(msg), std::move(wrapped));
}

// Shortest round-trip text of a double as Go's %v prints it: exponent form
// when the decimal exponent is below -4 or at least 6 (1e+06, 1.234567e+06,
// 0.0001, 1e-05, 100000); NaN "NaN", infinities "+Inf"/"-Inf". `bits` 32
// gives the shortest text of the value as a float.
std::string FormatFloatG(double v, int bits = 64);
// Go's encoding/json number text: plain decimal unless |v| < 1e-6 or
// |v| >= 1e21 (then exponent form with e-7 rather than e-07).
// REQUIRES: v is finite.
std::string FormatFloatJSON(double v, int bits = 64);
// strconv.Quote: a double-quoted Go string literal.
std::string Quote(std::string_view s);

}  // namespace vt

#endif  // VT_CORE_FORMAT_H_
