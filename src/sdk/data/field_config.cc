/*
 * Reads and writes the JSON form of a field's configuration: display settings, numeric bounds,
 * thresholds, links and enum details. Each type has a WriteJSON and ReadJSON pair, and the pair
 * for the whole config calls those of its parts. The object readers reset their output first, then
 * fill it member by member and return at the first error, so a failed read can leave earlier
 * members set. Absent optionals and most empty values are left out when writing.
 */
#include "sdk/data/field_config.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/format.h"
#include "core/input_error.h"
#include "sdk/data/json_read.h"

namespace vt::data {

using internal::Present;

// JSON has no notation for NaN or the infinities, so all of them become null. ReadJSON turns null
// into negative infinity, which means that only negative infinity survives a round trip among the
// non-finite values.
void WriteJSON(JsonWriter& w, ConfFloat64 f) {
  if (!std::isfinite(f.value)) {
    w.Null();
    return;
  }
  w.Raw(FormatFloatG(f.value));
}

Error ReadJSON(const JsonValue& v, ConfFloat64* out) {
  if (!v.valid() || v.IsNull()) {
    out->value = -std::numeric_limits<double>::infinity();
    return nullptr;
  }
  std::string text = v.ToJson();
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // The number must span the whole JSON text, so a quoted "5" fails at its opening quote. A number
  // too large for a double, such as 1e999, is refused here as well.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return NumberSyntaxError(text);
  }
  out->value = d;
  return nullptr;
}

void WriteJSON(JsonWriter& w, const Threshold& t) {
  w.BeginObject();
  w.Key("value");
  WriteJSON(w, t.value);
  if (!t.color.empty()) w.Key("color").String(t.color);
  if (!t.state.empty()) w.Key("state").String(t.state);
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, Threshold* out) {
  *out = Threshold{};
  // Starting at negative infinity makes a step without a value, or with null, the lowest possible
  // one. It also restores what the writer turned into null.
  out->value.value = -std::numeric_limits<double>::infinity();
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "Threshold"));
  if (!v.valid() || v.IsNull()) return nullptr;
  for (const auto& [key, val] : v.Members()) {
    if (key == "value") {
      if (val.IsNumber()) out->value.value = *val.GetDouble();
    } else if (key == "color" || key == "state") {
      auto s = val.GetString();
      if (!s.ok()) return FieldTypeError(key, "a string", val.TypeName());
      (key == "color" ? out->color : out->state) = std::string(*s);
    } else {
      // Unlike the other readers here, this one walks the members itself and rejects a key it does
      // not know.
      return Error::New("unexpected field: " + std::string(key));
    }
  }
  return nullptr;
}

// Mode and steps are written even when empty, so a config without steps still gives "steps":[].
void WriteJSON(JsonWriter& w, const ThresholdsConfig& t) {
  w.BeginObject();
  w.Key("mode").String(t.mode);
  w.Key("steps").BeginArray();
  for (const Threshold& s : t.steps) WriteJSON(w, s);
  w.EndArray();
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, ThresholdsConfig* out) {
  *out = ThresholdsConfig{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "ThresholdsConfig"));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "mode", &out->mode));
  if (Present(v, "steps")) {
    JsonValue steps = v.Get("steps");
    if (!steps.IsArray()) return FieldTypeError("steps", "a list", steps.TypeName());
    for (const JsonValue& s : steps.Elements()) {
      Threshold t;
      VT_RETURN_IF_ERROR(ReadJSON(s, &t));
      out->steps.push_back(std::move(t));
    }
  }
  return nullptr;
}

// Within the enum object "text" is written even when empty, the other lists only when they have
// entries: texts a and b without colors give {"enum":{"text":["a","b"]}}. With no enum config the
// result is {}.
void WriteJSON(JsonWriter& w, const FieldTypeConfig& c) {
  w.BeginObject();
  if (c.enum_config) {
    const EnumFieldConfig& e = *c.enum_config;
    auto list = [&](std::string_view key, const std::vector<std::string>& l, bool always) {
      if (!always && l.empty()) return;
      w.Key(key).BeginArray();
      for (const auto& s : l) w.String(s);
      w.EndArray();
    };
    w.Key("enum").BeginObject();
    list("text", e.text, true);
    list("color", e.color, false);
    list("icon", e.icon, false);
    list("description", e.description, false);
    w.EndObject();
  }
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, FieldTypeConfig* out) {
  *out = FieldTypeConfig{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "FieldTypeConfig"));
  if (!Present(v, "enum")) return nullptr;
  JsonValue e = v.Get("enum");
  VT_RETURN_IF_ERROR(internal::ExpectObject(e, "EnumFieldConfig"));
  EnumFieldConfig c;
  VT_RETURN_IF_ERROR(internal::ReadStringList(e, "text", &c.text));
  VT_RETURN_IF_ERROR(internal::ReadStringList(e, "color", &c.color));
  VT_RETURN_IF_ERROR(internal::ReadStringList(e, "icon", &c.icon));
  VT_RETURN_IF_ERROR(internal::ReadStringList(e, "description", &c.description));
  // Assigned after all four lists have been read, so an error in one of them leaves enum_config
  // absent.
  out->enum_config = std::move(c);
  return nullptr;
}

namespace {

// Values are inserted verbatim, so each must already be valid JSON; only the keys go through the
// writer as strings.
void WriteRawMap(JsonWriter& w, const RawJsonMap& m) {
  w.BeginObject();
  for (const auto& [k, raw] : m) w.Key(k).Raw(raw);
  w.EndObject();
}

}  // namespace

// Writes the members without the surrounding braces, so the caller must have an object open and
// must close it. This lets the same members be placed in an object that holds others too.
void WriteFieldConfigMembers(JsonWriter& w, const FieldConfig& c) {
  auto str = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) w.Key(key).String(s);
  };
  str("displayName", c.display_name);
  str("displayNameFromDS", c.display_name_from_ds);
  str("path", c.path);
  str("description", c.description);
  // Tests whether the optional is set, not its value, so an explicit false is written and stays
  // distinct from unset. The same holds for decimals, where 0 is written.
  if (c.filterable) w.Key("filterable").Bool(*c.filterable);
  if (c.writeable) w.Key("writeable").Bool(*c.writeable);
  str("unit", c.unit);
  if (c.decimals) w.Key("decimals").Uint(*c.decimals);
  // A bound that is set but not finite goes out as null, and reading that back leaves the bound
  // unset.
  if (c.min) WriteJSON(w.Key("min"), *c.min);
  if (c.max) WriteJSON(w.Key("max"), *c.max);
  if (c.interval != 0) internal::WriteDoubleOrNull(w.Key("interval"), c.interval);
  if (!c.mappings.empty()) WriteJSON(w.Key("mappings"), c.mappings);
  if (c.thresholds) WriteJSON(w.Key("thresholds"), *c.thresholds);
  if (!c.color.empty()) WriteRawMap(w.Key("color"), c.color);
  if (!c.links.empty()) {
    w.Key("links").BeginArray();
    for (const DataLink& l : c.links) WriteJSON(w, l);
    w.EndArray();
  }
  str("noValue", c.no_value);
  if (c.type_config) WriteJSON(w.Key("type"), *c.type_config);
  if (!c.custom.empty()) WriteRawMap(w.Key("custom"), c.custom);
}

void WriteJSON(JsonWriter& w, const FieldConfig& c) {
  w.BeginObject();
  WriteFieldConfigMembers(w, c);
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, FieldConfig* out) {
  *out = FieldConfig{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "FieldConfig"));
  if (!v.valid() || v.IsNull()) return nullptr;
  FieldConfig& c = *out;
  VT_RETURN_IF_ERROR(internal::ReadString(v, "displayName", &c.display_name));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "displayNameFromDS", &c.display_name_from_ds));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "path", &c.path));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "description", &c.description));
  VT_RETURN_IF_ERROR(internal::ReadOptBool(v, "filterable", &c.filterable));
  VT_RETURN_IF_ERROR(internal::ReadOptBool(v, "writeable", &c.writeable));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "unit", &c.unit));
  if (Present(v, "decimals")) {
    int64_t d = 0;
    VT_RETURN_IF_ERROR(internal::ReadInt64(v, "decimals", &d));
    // Checked while still 64 bits wide, because narrowing first would hide the error: 65536 would
    // become 0 and -1 would become 65535.
    if (d < 0 || d > UINT16_MAX) return Errorf("json: decimals value %d out of range", d);
    c.decimals = static_cast<uint16_t>(d);
  }
  // Pairs each key with the address of its optional, so both bounds share one path. Null is
  // skipped before ConfFloat64 is read, so its mapping of null to negative infinity does not apply
  // to bounds.
  for (auto [key, slot] : {std::pair{"min", &c.min}, std::pair{"max", &c.max}}) {
    // null leaves the bound absent, like an absent member.
    if (!Present(v, key)) continue;
    JsonValue m = v.Get(key);
    ConfFloat64 f;
    VT_RETURN_IF_ERROR(ReadJSON(m, &f));
    *slot = f;
  }
  VT_RETURN_IF_ERROR(internal::ReadDouble(v, "interval", &c.interval));
  if (Present(v, "mappings")) VT_RETURN_IF_ERROR(ReadJSON(v.Get("mappings"), &c.mappings));
  if (Present(v, "thresholds")) {
    // Parsed into a local so that thresholds becomes present only after the whole object was read;
    // the "type" member below is handled the same way.
    ThresholdsConfig t;
    VT_RETURN_IF_ERROR(ReadJSON(v.Get("thresholds"), &t));
    c.thresholds = std::move(t);
  }
  VT_RETURN_IF_ERROR(internal::ReadRawMap(v, "color", &c.color));
  if (Present(v, "links")) {
    JsonValue links = v.Get("links");
    if (!links.IsArray()) return FieldTypeError("links", "a list", links.TypeName());
    // Links keep their input order, and one bad link fails the whole config, with the links before
    // it already stored in *out.
    for (const JsonValue& l : links.Elements()) {
      DataLink d;
      VT_RETURN_IF_ERROR(ReadJSON(l, &d));
      c.links.push_back(std::move(d));
    }
  }
  VT_RETURN_IF_ERROR(internal::ReadString(v, "noValue", &c.no_value));
  if (Present(v, "type")) {
    FieldTypeConfig t;
    VT_RETURN_IF_ERROR(ReadJSON(v.Get("type"), &t));
    c.type_config = std::move(t);
  }
  VT_RETURN_IF_ERROR(internal::ReadRawMap(v, "custom", &c.custom));
  return nullptr;
}

}  // namespace vt::data
