/*
 * Turns a boxed Value into its type name or default text for messages. ValueText visits the
 * variant, strips the optional layer and hands the bare element to ElementText, which picks the
 * format at compile time.
 */
#include "sdk/data/value.h"

#include <cstdlib>

#include "core/format.h"
#include "core/time_text.h"

namespace vt::data {
namespace {

template <class E>
std::string ElementText(const E& e) {
  if constexpr (std::is_same_v<E, std::string>) {
    return e;
  } else if constexpr (std::is_same_v<E, bool>) {
    // Must precede the integral branch: bool is an integral type too and would be taken there.
    return e ? "true" : "false";
  } else if constexpr (std::is_same_v<E, float>) {
    return FormatFloatG(e, 32);
  } else if constexpr (std::is_same_v<E, double>) {
    return FormatFloatG(e);
  } else if constexpr (std::is_integral_v<E>) {
    return Sprintf("%d", e);
  } else if constexpr (std::is_same_v<E, Time>) {
    return FormatTimeText(e);
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    return e.bytes;
  } else {
    // EnumItemIndex is the only element type left here.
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
          // A null optional prints the same as the empty box.
          return x ? ElementText(*x) : std::string("<nil>");
        } else {
          return ElementText(x);
        }
      },
      v);
}

}  // namespace vt::data
