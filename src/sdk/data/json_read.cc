/*
 * Reads typed members out of JSON objects, with one policy for all getters: Present filters out
 * absent and null members, then the value is fetched and converted, and a mismatch becomes an
 * error naming the key, the wanted type and the actual one. A null Error means success, including
 * the case where nothing was there to read, so callers set their defaults in the output
 * beforehand. A small writer for doubles that may not be finite completes the set.
 */
#include "sdk/data/json_read.h"

#include <cmath>

#include "core/format.h"
#include "core/input_error.h"

namespace vt::data::internal {
namespace {

Error TypeError(std::string_view key, std::string_view want, const JsonValue& v) {
  return FieldTypeError(key, want, v.TypeName());
}

}  // namespace

// An invalid obj is never searched; it counts as having no members, so getters can be called on a
// nested object that is itself absent.
bool Present(const JsonValue& obj, std::string_view key) {
  JsonValue v = obj.valid() ? obj.Get(key) : JsonValue();
  return v.valid() && !v.IsNull();
}

// Callers can go on to the getters after success, as Present copes with an absent value.
Error ExpectObject(const JsonValue& v, std::string_view what) {
  if (!v.valid() || v.IsNull() || v.IsObject()) return nullptr;
  return ValueTypeError(what, "an object", v.TypeName());
}

Error ReadString(const JsonValue& obj, std::string_view key, std::string* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  auto s = v.GetString();
  if (!s.ok()) return TypeError(key, "a string", v);
  *out = std::string(*s);
  return nullptr;
}

Error ReadBool(const JsonValue& obj, std::string_view key, bool* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  auto b = v.GetBool();
  if (!b.ok()) return TypeError(key, "a boolean", v);
  *out = *b;
  return nullptr;
}

// Keeps three states apart: the optional is assigned only after a successful read, so an absent
// member does not turn into false.
Error ReadOptBool(const JsonValue& obj, std::string_view key, std::optional<bool>* out) {
  if (!Present(obj, key)) return nullptr;
  bool b = false;
  VT_RETURN_IF_ERROR(ReadBool(obj, key, &b));
  *out = b;
  return nullptr;
}

Error ReadDouble(const JsonValue& obj, std::string_view key, double* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  auto d = v.GetDouble();
  if (!d.ok()) return TypeError(key, "a number", v);
  *out = *d;
  return nullptr;
}

Error ReadInt64(const JsonValue& obj, std::string_view key, int64_t* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  auto i = v.GetInt64();
  if (!i.ok()) return TypeError(key, "a whole number", v);
  *out = *i;
  return nullptr;
}

// Accepts every type, so it has no failing path.
Error ReadRaw(const JsonValue& obj, std::string_view key, std::optional<std::string>* out) {
  if (!Present(obj, key)) return nullptr;
  *out = obj.Get(key).ToJson();
  return nullptr;
}

Error ReadRawMap(const JsonValue& obj, std::string_view key, RawJsonMap* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  // Checked before the clear below, so a value of the wrong type leaves the old map in place.
  if (!v.IsObject()) return TypeError(key, "an object", v);
  out->clear();
  // Entries replace the old contents rather than joining them, and a repeated key keeps its last
  // value.
  for (const auto& [k, val] : v.Members()) (*out)[std::string(k)] = val.ToJson();
  return nullptr;
}

Error ReadStringList(const JsonValue& obj, std::string_view key, std::vector<std::string>* out) {
  if (!Present(obj, key)) return nullptr;
  JsonValue v = obj.Get(key);
  if (!v.IsArray()) return TypeError(key, "a list of strings", v);
  out->clear();
  for (const JsonValue& e : v.Elements()) {
    auto s = e.GetString();
    // Reports the type of the offending element, not of the list. The old contents are gone by
    // then: ["a", 1] fails with "a" left in the output.
    if (!s.ok()) return TypeError(key, "a list of strings", e);
    out->emplace_back(*s);
  }
  return nullptr;
}

void WriteDoubleOrNull(JsonWriter& w, double d) {
  // JSON has no notation for NaN or infinity.
  if (std::isfinite(d)) {
    w.Double(d);
  } else {
    w.Null();
  }
}

}  // namespace vt::data::internal
