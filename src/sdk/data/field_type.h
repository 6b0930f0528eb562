// FieldType: the element type of a field's vector, and its text forms.
//
// Odd values are plain element types; the next even value is the nullable
// twin of the same element type. The item type string ("int64", "*float64",
// "time.Time", ...) is the type's name in every wire format.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_SDK_DATA_FIELD_TYPE_H_
#define VT_SDK_DATA_FIELD_TYPE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace vt::data {

enum class FieldType : int32_t {
  kUnknown = 0,
  kInt8 = 1,
  kNullableInt8 = 2,
  kInt16 = 3,
  kNullableInt16 = 4,
  kInt32 = 5,
  kNullableInt32 = 6,
  kInt64 = 7,
  kNullableInt64 = 8,
  kUint8 = 9,
  kNullableUint8 = 10,
  kUint16 = 11,
  kNullableUint16 = 12,
  kUint32 = 13,
  kNullableUint32 = 14,
  kUint64 = 15,
  kNullableUint64 = 16,
  kFloat32 = 17,
  kNullableFloat32 = 18,
  kFloat64 = 19,
  kNullableFloat64 = 20,
  kString = 21,
  kNullableString = 22,
  kBool = 23,
  kNullableBool = 24,
  kTime = 25,
  kNullableTime = 26,
  kJSON = 27,
  kNullableJSON = 28,
  kEnum = 29,
  kNullableEnum = 30,
};

inline constexpr int32_t kFieldTypeCount = 30;

// True for 1..30.
constexpr bool IsValid(FieldType t) {
  return static_cast<int32_t>(t) >= 1 && static_cast<int32_t>(t) <= kFieldTypeCount;
}
// int8 ... *float64 (1..20).
constexpr bool IsNumeric(FieldType t) {
  return static_cast<int32_t>(t) >= 1 && static_cast<int32_t>(t) <= 20;
}
// time.Time or *time.Time.
constexpr bool IsTime(FieldType t) {
  return t == FieldType::kTime || t == FieldType::kNullableTime;
}
// json.RawMessage or *json.RawMessage.
constexpr bool IsJSON(FieldType t) {
  return t == FieldType::kJSON || t == FieldType::kNullableJSON;
}

// The nullable (even) / plain (odd) member of t's pair.
// REQUIRES: IsValid(t); otherwise panics with "unsupported vector ptype: %+v".
FieldType NullableType(FieldType t);
FieldType NonNullableType(FieldType t);
// t is its own nullable type. REQUIRES: IsValid(t).
bool IsNullable(FieldType t);

// "int8", "*int8", ..., "*enum"; "invalid/unsupported type" outside 1..30.
std::string_view ItemTypeString(FieldType t);
// "[]" + item type string ("[]*float64"); "invalid/unsupported" for t <= 0.
std::string ToString(FieldType t);

// Looks up an item type string or one of the aliases "int", "float",
// "double", "boolean", "time", "json". Returns {type, true} on a match and
// {kNullableString, false} otherwise.
std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s);

// JSON form: the item type string as a JSON string.
void WriteJSON(JsonWriter& w, FieldType t);
// Reads a JSON string naming a type; anything else fails with
// "unknown field type: %s".
Error ReadJSON(const JsonValue& v, FieldType* out);

}  // namespace vt::data

#endif  // VT_SDK_DATA_FIELD_TYPE_H_
