/*
 * Implements the parts of Field that need more than a forwarding call: deep copying, the checks
 * behind typed and boxed access, bulk append, and reading any supported element as a double. The
 * float path picks the element type at run time, fetches the element from the plain or nullable
 * vector and converts it by type. Misuse of a field panics, while unsupported types and unparsable
 * strings come back as errors.
 */
#include "sdk/data/field.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/input_error.h"

namespace vt::data {
namespace {

// A decimal text as a 64-bit float; a leading "+" is allowed.
Result<double> ParseFloat(const std::string& s) {
  std::string_view text = s;
  bool plus = !text.empty() && text[0] == '+';
  if (plus) text.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // std::from_chars takes a minus but no plus, hence the stripping above; this check then refuses
  // "+-5", which would otherwise parse as -5. The whole text must be consumed, so "1.5x" and "1 "
  // are syntax errors. "1e999" is consumed fully and falls through to the range error.
  if (text.empty() || (plus && !text.empty() && text[0] == '-') ||
      end != text.data() + text.size() || ec == std::errc::invalid_argument) {
    return NumberSyntaxError(s);
  }
  if (ec == std::errc::result_out_of_range) {
    return NumberRangeError(s);
  }
  return d;
}

template <class E>
Result<double> ElementToFloat(const E& e) {
  // bool is an arithmetic type in C++, so it is excluded here to reach its own branch.
  if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
    return static_cast<double>(e);
  } else if constexpr (std::is_same_v<E, bool>) {
    return e ? 1.0 : 0.0;
  } else if constexpr (std::is_same_v<E, std::string>) {
    return ParseFloat(e);
  } else {
    static_assert(std::is_same_v<E, Time>);
    // Integer division drops the sub-millisecond part toward zero: 1,999,999 ns gives 1 and
    // -1,500,000 ns gives -1.
    return static_cast<double>(e.unix_nanos / 1'000'000);
  }
}

}  // namespace

Field::Field(const Field& other)
    : name(other.name),
      labels(other.labels),
      config(other.config),
      vector_(other.vector_ ? other.vector_->Clone() : nullptr) {}

Field& Field::operator=(const Field& other) {
  // The copy is completed in a temporary before it is moved in, so a throw while cloning leaves
  // this field unchanged.
  if (this != &other) *this = Field(other);
  return *this;
}

Vector& Field::Vec() const {
  if (!vector_) PanicF("field %q has no vector", name);
  return *vector_;
}

void Field::CheckTyped(FieldType want) const {
  if (Type() != want) {
    PanicF("field %q is of type %s, not %s", name, ToString(Type()), ToString(want));
  }
}

// An empty other returns before Vec() is called, so it causes no panic even when this field has no
// vector.
void Field::AppendAll(const Field& other) {
  size_t n = other.Len();
  if (n == 0) return;
  Vector& v = Vec();
  v.Grow(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) v.AppendFrom(*other.vector_, i);
}

Result<std::optional<double>> Field::NullableFloatAt(size_t i) const {
  FieldType t = Type();
  if (!IsValid(t) || IsJSON(t) || NonNullableType(t) == FieldType::kEnum) {
    return Errorf("unsupported field type %T", ToString(t));
  }
  return VisitElementType(t, [&](auto tag) -> Result<std::optional<double>> {
    using E = typename decltype(tag)::type;
    // The visitor lambda is compiled for these element types too, and this branch keeps them away
    // from ElementToFloat, whose static_assert admits only the types it converts.
    if constexpr (std::is_same_v<E, JsonRawMessage> || std::is_same_v<E, EnumItemIndex>) {
      return Errorf("unsupported field type %T", ToString(t));  // unreachable
    } else {
      if (IsNullable(t)) {
        std::optional<E> o = static_cast<const NullableVector<E>&>(*vector_).Get(i);
        if (!o) return std::optional<double>();
        VT_ASSIGN_OR_RETURN(double d, ElementToFloat(*o));
        return std::optional<double>(d);
      }
      VT_ASSIGN_OR_RETURN(double d,
                          ElementToFloat(static_cast<const PlainVector<E>&>(*vector_).Get(i)));
      return std::optional<double>(d);
    }
  });
}

Result<double> Field::FloatAt(size_t i) const {
  VT_ASSIGN_OR_RETURN(std::optional<double> o, NullableFloatAt(i));
  if (o) return *o;
  // Null: bool counts as false, every other type as NaN.
  if (Type() == FieldType::kNullableBool) return 0.0;
  return std::numeric_limits<double>::quiet_NaN();
}

Field NewFieldFromFieldType(FieldType t, size_t n) {
  return Field(std::string(), std::nullopt, NewVector(t, n));
}

}  // namespace vt::data
