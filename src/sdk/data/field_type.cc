/*
 * Maps field types to their nullable or plain twins and to and from their text names. Both rest on
 * the enum's numbering: the twins follow from whether a number is odd or even, and the same number
 * indexes the name table.
 */
#include "sdk/data/field_type.h"

#include <array>

#include "core/format.h"
#include "core/panic.h"

namespace vt::data {
namespace {

// Entry i must name the type numbered i, with slot 0 kept for invalid types; a new type needs its
// name at the matching position.
constexpr std::array<std::string_view, kFieldTypeCount + 1> kItemTypeStrings = {
    "invalid/unsupported type",
    "int8",
    "*int8",
    "int16",
    "*int16",
    "int32",
    "*int32",
    "int64",
    "*int64",
    "uint8",
    "*uint8",
    "uint16",
    "*uint16",
    "uint32",
    "*uint32",
    "uint64",
    "*uint64",
    "float32",
    "*float32",
    "float64",
    "*float64",
    "string",
    "*string",
    "bool",
    "*bool",
    "time.Time",
    "*time.Time",
    "json.RawMessage",
    "*json.RawMessage",
    "enum",
    "*enum",
};

void CheckPtype(FieldType t) {
  if (!IsValid(t)) PanicF("unsupported vector ptype: %v", static_cast<int32_t>(t));
}

}  // namespace

FieldType NullableType(FieldType t) {
  CheckPtype(t);
  int32_t v = static_cast<int32_t>(t);
  return static_cast<FieldType>(v % 2 == 1 ? v + 1 : v);
}

FieldType NonNullableType(FieldType t) {
  // The check has to come first: 0 is even and would otherwise give -1. For valid types, 8 becomes
  // 7 and 7 stays 7.
  CheckPtype(t);
  int32_t v = static_cast<int32_t>(t);
  return static_cast<FieldType>(v % 2 == 0 ? v - 1 : v);
}

bool IsNullable(FieldType t) { return NullableType(t) == t; }

std::string_view ItemTypeString(FieldType t) {
  return IsValid(t) ? kItemTypeStrings[static_cast<size_t>(t)] : kItemTypeStrings[0];
}

std::string ToString(FieldType t) {
  if (static_cast<int32_t>(t) <= 0) return "invalid/unsupported";
  return "[]" + std::string(ItemTypeString(t));
}

std::pair<FieldType, bool> FieldTypeFromItemTypeString(std::string_view s) {
  // Starts at 1 so that the text in slot 0 is not accepted as a type name.
  for (int32_t i = 1; i <= kFieldTypeCount; ++i) {
    if (kItemTypeStrings[i] == s) return {static_cast<FieldType>(i), true};
  }
  if (s == "int") return {FieldType::kInt64, true};
  if (s == "float" || s == "double") return {FieldType::kFloat64, true};
  if (s == "boolean") return {FieldType::kBool, true};
  if (s == "time") return {FieldType::kTime, true};
  if (s == "json") return {FieldType::kJSON, true};
  return {FieldType::kNullableString, false};
}

void WriteJSON(JsonWriter& w, FieldType t) { w.String(ItemTypeString(t)); }

Error ReadJSON(const JsonValue& v, FieldType* out) {
  std::string text;
  if (v.valid() && v.IsString()) {
    text = std::string(*v.GetString());
  } else if (v.valid()) {
    text = v.ToJson();
  }
  auto [t, ok] = FieldTypeFromItemTypeString(text);
  // An invalid value leaves the text empty, which matches no name, so IsString is not reached for
  // it.
  if (!ok || !v.IsString()) return Errorf("unknown field type: %s", text);
  *out = t;
  return nullptr;
}

}  // namespace vt::data
