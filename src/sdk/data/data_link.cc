/*
 * Converts data links to and from JSON, including the nested internal link with its query,
 * transformations and time range. The writers leave out empty strings and absent optionals, and
 * the public reader starts from a default link, so members left out come back as defaults. Reading
 * stops at the first error and passes it up, with nullptr meaning success.
 */
#include "core/format.h"
#include "core/input_error.h"
#include "sdk/data/field_config.h"
#include "sdk/data/json_read.h"

namespace vt::data {
namespace {

void WriteTransformation(JsonWriter& w, const LinkTransformationConfig& t) {
  w.BeginObject();
  if (!t.type.empty()) w.Key("type").String(t.type);
  if (!t.field.empty()) w.Key("field").String(t.field);
  if (!t.expression.empty()) w.Key("expression").String(t.expression);
  if (!t.map_value.empty()) w.Key("mapValue").String(t.map_value);
  w.EndObject();
}

// The query and panels state are already JSON text and go out verbatim through Raw, so each must
// hold one complete JSON value. A present but empty transformations list is written as [], which
// keeps it distinct from an absent one.
void WriteInternal(JsonWriter& w, const InternalDataLink& l) {
  w.BeginObject();
  if (l.query) w.Key("query").Raw(*l.query);
  if (!l.datasource_uid.empty()) w.Key("datasourceUid").String(l.datasource_uid);
  if (!l.datasource_name.empty()) w.Key("datasourceName").String(l.datasource_name);
  if (l.panels_state) w.Key("panelsState").Raw(*l.panels_state);
  if (l.transformations) {
    w.Key("transformations").BeginArray();
    for (const auto& t : *l.transformations) WriteTransformation(w, t);
    w.EndArray();
  }
  if (l.time_range) {
    w.Key("timeRange").BeginObject();
    w.Key("from").String(FormatRFC3339Nano(l.time_range->from));
    w.Key("to").String(FormatRFC3339Nano(l.time_range->to));
    w.EndObject();
  }
  w.EndObject();
}

// If s is empty, *out keeps the value it had and the call succeeds. Text that does not parse as
// RFC 3339 gives an error that quotes it.
Error ReadTime(const JsonValue& obj, std::string_view key, Time* out) {
  std::string s;
  VT_RETURN_IF_ERROR(internal::ReadString(obj, key, &s));
  if (s.empty()) return nullptr;
  auto t = ParseRFC3339(s);
  if (!t.ok()) return Wrap(t.error(), Sprintf("json: invalid time %q", s));
  *out = *t;
  return nullptr;
}

Error ReadInternal(const JsonValue& v, InternalDataLink* out) {
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "InternalDataLink"));
  VT_RETURN_IF_ERROR(internal::ReadRaw(v, "query", &out->query));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "datasourceUid", &out->datasource_uid));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "datasourceName", &out->datasource_name));
  VT_RETURN_IF_ERROR(internal::ReadRaw(v, "panelsState", &out->panels_state));
  if (internal::Present(v, "transformations")) {
    JsonValue list = v.Get("transformations");
    if (!list.IsArray()) return FieldTypeError("transformations", "a list", list.TypeName());
    // Created before the loop so that [] in the input yields a present, empty list, matching what
    // WriteInternal writes for one.
    out->transformations.emplace();
    for (const JsonValue& e : list.Elements()) {
      VT_RETURN_IF_ERROR(internal::ExpectObject(e, "LinkTransformationConfig"));
      LinkTransformationConfig t;
      VT_RETURN_IF_ERROR(internal::ReadString(e, "type", &t.type));
      VT_RETURN_IF_ERROR(internal::ReadString(e, "field", &t.field));
      VT_RETURN_IF_ERROR(internal::ReadString(e, "expression", &t.expression));
      VT_RETURN_IF_ERROR(internal::ReadString(e, "mapValue", &t.map_value));
      out->transformations->push_back(std::move(t));
    }
  }
  if (internal::Present(v, "timeRange")) {
    JsonValue tr = v.Get("timeRange");
    VT_RETURN_IF_ERROR(internal::ExpectObject(tr, "timeRange"));
    DataLinkTimeRange r;
    VT_RETURN_IF_ERROR(ReadTime(tr, "from", &r.from));
    VT_RETURN_IF_ERROR(ReadTime(tr, "to", &r.to));
    // Stored only once both ends have been read, so a bad "to" never leaves a range with just its
    // start filled in.
    out->time_range = r;
  }
  return nullptr;
}

}  // namespace

void WriteJSON(JsonWriter& w, const DataLink& l) {
  w.BeginObject();
  if (!l.title.empty()) w.Key("title").String(l.title);
  // Written only when true; false is expressed by leaving the member out.
  if (l.target_blank) w.Key("targetBlank").Bool(true);
  if (!l.url.empty()) w.Key("url").String(l.url);
  if (l.internal) WriteInternal(w.Key("internal"), *l.internal);
  w.EndObject();
}

// On failure *out is not restored: the members read before the error stay set.
Error ReadJSON(const JsonValue& v, DataLink* out) {
  *out = DataLink{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "DataLink"));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "title", &out->title));
  VT_RETURN_IF_ERROR(internal::ReadBool(v, "targetBlank", &out->target_blank));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "url", &out->url));
  if (internal::Present(v, "internal")) {
    // Read into a local first, so an error halfway through the nested object leaves out->internal
    // absent instead of half filled.
    InternalDataLink in;
    VT_RETURN_IF_ERROR(ReadInternal(v.Get("internal"), &in));
    out->internal = std::move(in);
  }
  return nullptr;
}

}  // namespace vt::data
