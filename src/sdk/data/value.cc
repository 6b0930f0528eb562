#include "sdk/data/value.h"

#include <cstdlib>

#include "core/format.h"

namespace vt::data {
namespace {

// Go's time.Time String form: "2006-01-02 15:04:05.999999999 -0700 MST",
// with "UTC" as the zone name at offset 0 and the numeric offset otherwise.
std::string GoTimeText(const Time& t) {
  int64_t local = t.unix_nanos + int64_t{t.offset_seconds} * 1'000'000'000;
  int64_t secs = local / 1'000'000'000;
  int64_t nanos = local % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::string out =
      Sprintf("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (nanos != 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  int32_t off = t.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  int32_t a = std::abs(off);
  std::string zone = Sprintf("%c%02d%02d", sign, a / 3600, a / 60 % 60);
  out += " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
  return out;
}

template <class E>
std::string ElementText(const E& e) {
  if constexpr (std::is_same_v<E, std::string>) {
    return e;
  } else if constexpr (std::is_same_v<E, bool>) {
    return e ? "true" : "false";
  } else if constexpr (std::is_same_v<E, float>) {
    return FormatFloatG(e, 32);
  } else if constexpr (std::is_same_v<E, double>) {
    return FormatFloatG(e);
  } else if constexpr (std::is_integral_v<E>) {
    return Sprintf("%d", e);
  } else if constexpr (std::is_same_v<E, Time>) {
    return GoTimeText(e);
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    return e.bytes;
  } else {
    return Sprintf("%d", e.value);
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace

std::string_view ValueTypeName(const Value& v) {
  FieldType t = FieldTypeFor(v);
  return t == FieldType::kUnknown ? std::string_view("<nil>") : ItemTypeString(t);
}

std::string ValueText(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "<nil>";
        } else if constexpr (IsOptional<X>::value) {
          return x ? ElementText(*x) : std::string("<nil>");
        } else {
          return ElementText(x);
        }
      },
      v);
}

}  // namespace vt::data
