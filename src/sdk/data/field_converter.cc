/*
 * Turns database values into nullable strings, in a lenient and a strict form. Both converters map
 * null to an empty optional and pass strings through; for the rest, one takes the value's text and
 * the other returns an error. Each is a function-local static, built on the first call and
 * returned by reference.
 */
#include "sdk/data/field_converter.h"

#include "core/format.h"

namespace vt::data {
namespace {

using OptString = std::optional<std::string>;

bool IsNull(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  return std::visit(
      [](const auto& x) {
        // Tests at compile time whether the held alternative is an optional, so one lambda serves
        // both optional and plain types.
        if constexpr (requires { x.has_value(); }) {
          return !x.has_value();
        } else {
          return false;
        }
      },
      v);
}

Value NullString() { return Value(std::in_place_type<OptString>); }

}  // namespace

const FieldConverter& AsStringFieldConverter() {
  static const FieldConverter kConverter{FieldType::kNullableString,
                                         [](const Value& v) -> Result<Value> {
                                           // Null is tested first, so that an empty optional of
                                           // another type becomes a null string and never reaches
                                           // ValueText.
                                           if (IsNull(v)) return NullString();
                                           if (const auto* s = std::get_if<std::string>(&v))
                                             return Value(OptString(*s));
                                           if (const auto* s = std::get_if<OptString>(&v))
                                             return Value(*s);
                                           return Value(OptString(ValueText(v)));
                                         }};
  return kConverter;
}

const FieldConverter& ByteSliceToNullableStringConverter() {
  static const FieldConverter kConverter{
      FieldType::kNullableString, [](const Value& v) -> Result<Value> {
        if (IsNull(v)) return NullString();
        if (const auto* s = std::get_if<std::string>(&v)) return Value(OptString(*s));
        if (const auto* s = std::get_if<OptString>(&v)) return Value(*s);
        return Errorf("expected %s input but got type %T for value \"%v\"", "string",
                      ValueTypeName(v), ValueText(v));
      }};
  return kConverter;
}

}  // namespace vt::data
