// The coarse type of a field as the host's front end sees it ("tstype" in
// Arrow field metadata, "type" in frame JSON).
//
// Thread-safety: pure function.
#ifndef VT_SDK_DATA_SCRIPT_TYPE_H_
#define VT_SDK_DATA_SCRIPT_TYPE_H_

#include <string_view>

#include "sdk/data/field_type.h"

namespace vt::data {

// "number", "string", "boolean", "time", "other" or "enum"; "" for a type
// outside 1..30.
constexpr std::string_view ScriptType(FieldType t) {
  if (IsNumeric(t)) return "number";
  switch (t) {
    case FieldType::kString:
    case FieldType::kNullableString:
      return "string";
    case FieldType::kBool:
    case FieldType::kNullableBool:
      return "boolean";
    case FieldType::kTime:
    case FieldType::kNullableTime:
      return "time";
    case FieldType::kJSON:
    case FieldType::kNullableJSON:
      return "other";
    case FieldType::kEnum:
    case FieldType::kNullableEnum:
      return "enum";
    default:
      return "";
  }
}

}  // namespace vt::data

#endif  // VT_SDK_DATA_SCRIPT_TYPE_H_
