// Helpers for reading the JSON records of this module (internal).
//
// Each getter looks the member up (exact name, else case-insensitive),
// leaves *out untouched when the member is absent or null, and fails when
// it holds a JSON value of another type.
#ifndef VT_SDK_DATA_JSON_READ_H_
#define VT_SDK_DATA_JSON_READ_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "sdk/data/field_config.h"

namespace vt::data::internal {

// Fails unless v is an object (or absent/null, which reads as empty).
Error ExpectObject(const JsonValue& v, std::string_view what);
Error ReadString(const JsonValue& obj, std::string_view key, std::string* out);
Error ReadBool(const JsonValue& obj, std::string_view key, bool* out);
Error ReadOptBool(const JsonValue& obj, std::string_view key, std::optional<bool>* out);
Error ReadDouble(const JsonValue& obj, std::string_view key, double* out);
Error ReadInt64(const JsonValue& obj, std::string_view key, int64_t* out);
// Any JSON value, kept as compact text.
Error ReadRaw(const JsonValue& obj, std::string_view key, std::optional<std::string>* out);
Error ReadRawMap(const JsonValue& obj, std::string_view key, RawJsonMap* out);
Error ReadStringList(const JsonValue& obj, std::string_view key, std::vector<std::string>* out);

// True when the member exists and is not null.
bool Present(const JsonValue& obj, std::string_view key);

// Writes a double that may be non-finite: NaN and infinities as null.
void WriteDoubleOrNull(JsonWriter& w, double d);

}  // namespace vt::data::internal

#endif  // VT_SDK_DATA_JSON_READ_H_
