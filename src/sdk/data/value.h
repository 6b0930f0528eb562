// Element types of the 30 field types and the boxed `Value` that carries
// one element (or one optional element) across the untyped interfaces.
//
// `Value` is a std::variant whose alternative index equals the FieldType
// number: index 0 is the empty box, index 2k+1 a plain element, index 2k+2
// the optional element of the same type. So `FieldTypeFor(v)` is simply
// `v.index()`. Build a Value from a typed expression
// (`Value(int64_t{5})`, `Value(std::optional<double>{})`): integer literals
// alone are ambiguous by design.
//
// Thread-safety: plain values.
#ifndef VT_SDK_DATA_VALUE_H_
#define VT_SDK_DATA_VALUE_H_

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/panic.h"
#include "core/time.h"
#include "sdk/data/field_type.h"

namespace vt::data {

// Raw JSON text (bytes) of a json.RawMessage field. The empty message is
// the zero value.
struct JsonRawMessage {
  std::string bytes;
  friend bool operator==(const JsonRawMessage&, const JsonRawMessage&) = default;
};

// Index into the field's enum configuration (unsigned 16-bit).
struct EnumItemIndex {
  uint16_t value = 0;
  friend auto operator<=>(const EnumItemIndex&, const EnumItemIndex&) = default;
};

// X(element type, plain FieldType, nullable FieldType), in FieldType order.
#define VT_DATA_FOR_EACH_ELEMENT(X)                   \
  X(int8_t, kInt8, kNullableInt8)                     \
  X(int16_t, kInt16, kNullableInt16)                  \
  X(int32_t, kInt32, kNullableInt32)                  \
  X(int64_t, kInt64, kNullableInt64)                  \
  X(uint8_t, kUint8, kNullableUint8)                  \
  X(uint16_t, kUint16, kNullableUint16)               \
  X(uint32_t, kUint32, kNullableUint32)               \
  X(uint64_t, kUint64, kNullableUint64)               \
  X(float, kFloat32, kNullableFloat32)                \
  X(double, kFloat64, kNullableFloat64)               \
  X(std::string, kString, kNullableString)            \
  X(bool, kBool, kNullableBool)                       \
  X(::vt::Time, kTime, kNullableTime)                 \
  X(::vt::data::JsonRawMessage, kJSON, kNullableJSON) \
  X(::vt::data::EnumItemIndex, kEnum, kNullableEnum)

#define VT_DATA_VARIANT_ALT_(E, P, N) , E, std::optional<E>
using Value = std::variant<std::monostate VT_DATA_FOR_EACH_ELEMENT(VT_DATA_VARIANT_ALT_)>;
#undef VT_DATA_VARIANT_ALT_

// ElementTraits<E>: the two FieldTypes of element type E. Only the 15
// element types above have traits.
template <class E>
struct ElementTraits;
#define VT_DATA_TRAITS_(E, P, N)                         \
  template <>                                            \
  struct ElementTraits<E> {                              \
    static constexpr FieldType kPlain = FieldType::P;    \
    static constexpr FieldType kNullable = FieldType::N; \
  };
VT_DATA_FOR_EACH_ELEMENT(VT_DATA_TRAITS_)
#undef VT_DATA_TRAITS_

template <class E>
concept Element = requires {
  ElementTraits<E>::kPlain;
};

// FieldTypeOf<V>: the FieldType of a plain element type or of an optional
// element type; kUnknown for anything else.
template <class V>
struct FieldTypeOfImpl {
  static constexpr FieldType value = FieldType::kUnknown;
};
template <Element E>
struct FieldTypeOfImpl<E> {
  static constexpr FieldType value = ElementTraits<E>::kPlain;
};
template <Element E>
struct FieldTypeOfImpl<std::optional<E>> {
  static constexpr FieldType value = ElementTraits<E>::kNullable;
};
template <class V>
inline constexpr FieldType FieldTypeOf = FieldTypeOfImpl<std::remove_cvref_t<V>>::value;

// Calls fn(std::type_identity<E>{}) with the element type E of t (plain or
// nullable alike) and returns its result.
// REQUIRES: IsValid(t); panics otherwise with `what`.
template <class Fn>
decltype(auto) VisitElementType(FieldType t, Fn&& fn, const char* what = "unsupported FieldType") {
  switch (t) {
#define VT_DATA_VISIT_CASE_(E, P, N) \
  case FieldType::P:                 \
  case FieldType::N:                 \
    return fn(std::type_identity<E>{});
    VT_DATA_FOR_EACH_ELEMENT(VT_DATA_VISIT_CASE_)
#undef VT_DATA_VISIT_CASE_
    default:
      throw Panic(what);
  }
}

// The FieldType whose element (plain) or optional element (nullable)
// matches the value's kind; kUnknown for the empty box.
inline FieldType FieldTypeFor(const Value& v) {
  size_t i = v.index();
  return i >= 1 && i <= static_cast<size_t>(kFieldTypeCount) ? static_cast<FieldType>(i)
                                                             : FieldType::kUnknown;
}

// Name of the value's kind, used where messages print a Go type name: the
// item type string of its FieldType ("int64", "*string"), "<nil>" when empty.
std::string_view ValueTypeName(const Value& v);

// Default text form ("%v") of a value: numbers as Go prints them, strings
// as they are, bools "true"/"false", instants in Go's time text form
// ("2006-01-02 15:04:05.999999999 +0000 UTC"), raw JSON as its bytes, enum
// indices as numbers; a null optional prints "<nil>".
std::string ValueText(const Value& v);

}  // namespace vt::data

#endif  // VT_SDK_DATA_VALUE_H_
