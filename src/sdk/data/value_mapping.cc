/*
 * Converts a list of value mappings to and from a JSON array whose items are objects with a "type"
 * and an "options" member. Writing visits the variant, so the alternative held picks the type
 * string; reading goes the other way and picks the alternative from that string. The two
 * directions must agree on "value", "range" and "special" and on the member names under "options".
 */
#include "core/format.h"
#include "core/input_error.h"
#include "sdk/data/field_config.h"
#include "sdk/data/json_read.h"

namespace vt::data {
namespace {

// Empty strings and a zero index are left out, so a result with none of the three set is written
// as an empty object.
void WriteResult(JsonWriter& w, const ValueMappingResult& r) {
  w.BeginObject();
  if (!r.text.empty()) w.Key("text").String(r.text);
  if (!r.color.empty()) w.Key("color").String(r.color);
  if (r.index != 0) w.Key("index").Int(r.index);
  w.EndObject();
}

// The reset comes first, so nothing a reused result held before survives the read.
Error ReadResult(const JsonValue& v, ValueMappingResult* out) {
  *out = ValueMappingResult{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "ValueMappingResult"));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "text", &out->text));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "color", &out->color));
  return internal::ReadInt64(v, "index", &out->index);
}

// Each overload writes members into an object that the caller has already opened and will close.
struct MappingWriter {
  JsonWriter& w;
  void operator()(const ValueMapper& m) const {
    w.Key("type").String("value");
    w.Key("options").BeginObject();
    for (const auto& [k, r] : m.options) WriteResult(w.Key(k), r);
    w.EndObject();
  }
  void operator()(const RangeValueMapper& m) const {
    w.Key("type").String("range");
    w.Key("options").BeginObject();
    if (m.from) WriteJSON(w.Key("from"), *m.from);
    if (m.to) WriteJSON(w.Key("to"), *m.to);
    WriteResult(w.Key("result"), m.result);
    w.EndObject();
  }
  void operator()(const SpecialValueMapper& m) const {
    w.Key("type").String("special");
    w.Key("options").BeginObject();
    w.Key("match").String(m.match);
    WriteResult(w.Key("result"), m.result);
    w.EndObject();
  }
};

// The bound is parsed into a local first, so out is assigned only after a successful read; an
// absent bound succeeds and leaves it untouched.
Error ReadOptionalBound(const JsonValue& opts, std::string_view key,
                        std::optional<ConfFloat64>* out) {
  if (!internal::Present(opts, key)) return nullptr;
  ConfFloat64 f;
  VT_RETURN_IF_ERROR(ReadJSON(opts.Get(key), &f));
  *out = f;
  return nullptr;
}

}  // namespace

void WriteJSON(JsonWriter& w, const ValueMappings& m) {
  w.BeginArray();
  for (const ValueMapping& vm : m) {
    w.BeginObject();
    std::visit(MappingWriter{w}, vm);
    w.EndObject();
  }
  w.EndArray();
}

// An absent or null list gives an empty result and no error. Reading stops at the first bad item,
// and the mappings before it stay in out, so a caller should not use out after an error.
Error ReadJSON(const JsonValue& v, ValueMappings* out) {
  out->clear();
  if (!v.valid() || v.IsNull()) return nullptr;
  if (!v.IsArray()) return ValueTypeError("value mappings", "a list", v.TypeName());
  for (const JsonValue& item : v.Elements()) {
    if (!item.IsObject()) return ValueTypeError("value mapping", "an object", item.TypeName());
    // The kind is the member's text without its quotes, whatever its JSON type.
    JsonValue type_value = item.Get("type");
    std::string kind;
    if (type_value.valid()) {
      kind = type_value.IsString() ? std::string(*type_value.GetString()) : type_value.ToJson();
    }
    JsonValue opts = item.Get("options");
    // Checked before the kind is looked at, so badly typed options are reported even when the type
    // is unknown too.
    VT_RETURN_IF_ERROR(internal::ExpectObject(opts, "ValueMapping options"));
    if (kind == "value") {
      ValueMapper m;
      if (opts.valid() && opts.IsObject()) {
        for (const auto& [k, r] : opts.Members()) {
          VT_RETURN_IF_ERROR(ReadResult(r, &m.options[std::string(k)]));
        }
      }
      out->emplace_back(std::move(m));
    } else if (kind == "range") {
      RangeValueMapper m;
      VT_RETURN_IF_ERROR(ReadOptionalBound(opts, "from", &m.from));
      VT_RETURN_IF_ERROR(ReadOptionalBound(opts, "to", &m.to));
      if (opts.valid()) VT_RETURN_IF_ERROR(ReadResult(opts.Get("result"), &m.result));
      out->emplace_back(std::move(m));
    } else if (kind == "special") {
      SpecialValueMapper m;
      VT_RETURN_IF_ERROR(internal::ReadString(opts, "match", &m.match));
      if (opts.valid()) VT_RETURN_IF_ERROR(ReadResult(opts.Get("result"), &m.result));
      out->emplace_back(std::move(m));
    } else {
      // A missing type arrives here as an empty kind, and a numeric type 5 as the text 5.
      return Errorf("unknown mapping type: %s", kind);
    }
  }
  return nullptr;
}

}  // namespace vt::data
