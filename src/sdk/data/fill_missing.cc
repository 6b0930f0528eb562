#include <cmath>
#include <limits>

#include "core/format.h"
#include "sdk/data/timeseries.h"

namespace vt::data {
namespace {

// fill converted to E, or nullopt when E cannot hold it.
template <class E>
std::optional<E> ConvertFill(double v) {
  if constexpr (std::is_same_v<E, double>) {
    return v;
  } else if constexpr (std::is_same_v<E, float>) {
    // NaN and the infinities carry over; a finite value beyond the float
    // range has no float (and converting it would be undefined).
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return std::nullopt;
    return static_cast<float>(v);
  } else {
    static_assert(std::is_integral_v<E>);
    if (!std::isfinite(v)) return std::nullopt;
    double t = std::trunc(v);
    // Both bounds are exact in double: min is -2^k, max + 1 is 2^k.
    constexpr double kMin = static_cast<double>(std::numeric_limits<E>::min());
    constexpr double kMaxPlusOne = static_cast<double>(std::numeric_limits<E>::max() / 2 + 1) * 2.0;
    if (t < kMin || t >= kMaxPlusOne) return std::nullopt;
    return static_cast<E>(t);
  }
}

}  // namespace

Result<Value> GetMissing(const FillMissing* fill, const Field& field, int64_t row) {
  if (fill == nullptr) return Error::New("fill missing is disabled");
  switch (fill->mode) {
    case FillMode::kPrevious:
      if (row < 0) return Value();
      return field.At(static_cast<size_t>(row));
    case FillMode::kValue:
      break;
    default:
      return Value();
  }
  FieldType t = field.Type();
  if (!IsNumeric(t)) return Error::New("no numeric value");
  return VisitElementType(t, [&](auto tag) -> Result<Value> {
    using E = typename decltype(tag)::type;
    if constexpr (std::is_arithmetic_v<E> && !std::is_same_v<E, bool>) {
      std::optional<E> e = ConvertFill<E>(fill->value);
      if (!e) {
        return Errorf("fill value %v is out of range for field type %s", fill->value,
                      ItemTypeString(t));
      }
      if (IsNullable(t)) return Value(std::in_place_type<std::optional<E>>, *e);
      return Value(std::in_place_type<E>, *e);
    } else {
      return Error::New("no numeric value");  // unreachable: IsNumeric checked
    }
  });
}

}  // namespace vt::data
