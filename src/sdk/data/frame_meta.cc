/*
 * Converts frame metadata, with its query statistics and notices, to and from JSON. Writing a
 * FrameMeta calls the writers of QueryStat and Notice for the list elements; reading mirrors this
 * through a list template that picks the element's ReadJSON overload. Each reader first resets its
 * output to defaults and then stops at the first member that fails, so after an error the output
 * may hold a partial result. Key strings are spelled out separately in writer and reader and must
 * stay the same in both.
 */
#include "sdk/data/frame_meta.h"

#include "core/format.h"
#include "core/input_error.h"
#include "sdk/data/json_read.h"

namespace vt::data {

void WriteJSON(JsonWriter& w, const QueryStat& s) {
  w.BeginObject();
  WriteFieldConfigMembers(w, s);
  internal::WriteDoubleOrNull(w.Key("value"), s.value);
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, QueryStat* out) {
  *out = QueryStat{};
  // The cast selects the FieldConfig overload; without it the call would resolve to this same
  // function and recurse without end. The config reader gets the whole object, so it also sees the
  // "value" key.
  VT_RETURN_IF_ERROR(ReadJSON(v, static_cast<FieldConfig*>(out)));
  return internal::ReadDouble(v, "value", &out->value);
}

std::string_view NoticeSeverityText(NoticeSeverity s) {
  switch (s) {
    case NoticeSeverity::kInfo:
      return "info";
    case NoticeSeverity::kWarning:
      return "warning";
    case NoticeSeverity::kError:
      return "error";
  }
  // Reached only for a number outside the enum, since the switch returns for each enumerator.
  return "";
}

std::string_view InspectTypeText(InspectType t) {
  switch (t) {
    case InspectType::kMeta:
      return "meta";
    case InspectType::kError:
      return "error";
    case InspectType::kData:
      return "data";
    case InspectType::kStats:
      return "stats";
    default:
      return "";
  }
}

void WriteJSON(JsonWriter& w, const Notice& n) {
  w.BeginObject();
  w.Key("severity").String(NoticeSeverityText(n.severity));
  w.Key("text").String(n.text);
  if (!n.link.empty()) w.Key("link").String(n.link);
  // Written as a number, e.g. kStats as 4. kNone is left out and comes back as the default when
  // read.
  if (n.inspect != InspectType::kNone) w.Key("inspect").Int(static_cast<int64_t>(n.inspect));
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, Notice* out) {
  *out = Notice{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "Notice"));
  if (internal::Present(v, "severity")) {
    std::string s;
    JsonValue sv = v.Get("severity");
    // A severity that is not a string is turned into its JSON text only for the error message: 1
    // gives "unrecognized notice severity 1". The IsString tests below keep such text from
    // matching a name.
    if (sv.IsString()) {
      s = std::string(*sv.GetString());
    } else {
      s = sv.ToJson();
    }
    if (sv.IsString() && s == "info") {
      out->severity = NoticeSeverity::kInfo;
    } else if (sv.IsString() && s == "warning") {
      out->severity = NoticeSeverity::kWarning;
    } else if (sv.IsString() && s == "error") {
      out->severity = NoticeSeverity::kError;
    } else {
      return Errorf("unrecognized notice severity %v", s);
    }
  }
  VT_RETURN_IF_ERROR(internal::ReadString(v, "text", &out->text));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "link", &out->link));
  // Starts at 0, which is kNone.
  int64_t inspect = 0;
  VT_RETURN_IF_ERROR(internal::ReadInt64(v, "inspect", &inspect));
  out->inspect = static_cast<InspectType>(inspect);
  return nullptr;
}

void WriteJSON(JsonWriter& w, const FrameMeta& m) {
  auto str = [&](std::string_view key, const std::string& s) {
    if (!s.empty()) w.Key(key).String(s);
  };
  w.BeginObject();
  str("type", m.type.value());
  // The key goes out first and the version's own writer then supplies the value, so 0.1 becomes
  // "typeVersion":[0,1].
  WriteJSON(w.Key("typeVersion"), m.type_version);
  str("path", m.path);
  str("pathSeparator", m.path_separator);
  // Tested for presence, not for emptiness. The text goes out raw, so it has to be one complete
  // JSON value or the whole document becomes malformed.
  if (m.custom) w.Key("custom").Raw(*m.custom);
  if (!m.stats.empty()) {
    w.Key("stats").BeginArray();
    for (const QueryStat& s : m.stats) WriteJSON(w, s);
    w.EndArray();
  }
  if (!m.notices.empty()) {
    w.Key("notices").BeginArray();
    for (const Notice& n : m.notices) WriteJSON(w, n);
    w.EndArray();
  }
  str("channel", m.channel);
  str("preferredVisualisationType", m.preferred_visualization);
  str("preferredVisualisationPluginId", m.preferred_visualization_plugin_id);
  str("executedQueryString", m.executed_query_string);
  str("dataTopic", m.data_topic);
  if (!m.unique_row_id_fields.empty()) {
    w.Key("uniqueRowIdFields").BeginArray();
    for (int64_t i : m.unique_row_id_fields) w.Int(i);
    w.EndArray();
  }
  w.EndObject();
}

namespace {

template <class T>
Error ReadList(const JsonValue& v, std::string_view key, std::vector<T>* out) {
  // A list that is not present leaves the output as it is, which for FrameMeta is the empty vector
  // from the reset.
  if (!internal::Present(v, key)) return nullptr;
  JsonValue list = v.Get(key);
  if (!list.IsArray()) return FieldTypeError(key, "a list", list.TypeName());
  out->clear();
  for (const JsonValue& e : list.Elements()) {
    T t;
    // T selects the overload, QueryStat or Notice. A failing element ends the read, and the
    // elements before it stay in the output.
    VT_RETURN_IF_ERROR(ReadJSON(e, &t));
    out->push_back(std::move(t));
  }
  return nullptr;
}

}  // namespace

Error ReadJSON(const JsonValue& v, FrameMeta* out) {
  *out = FrameMeta{};
  VT_RETURN_IF_ERROR(internal::ExpectObject(v, "FrameMeta"));
  std::string type;
  // Read into a local string first because FrameType gives only const access to its text.
  VT_RETURN_IF_ERROR(internal::ReadString(v, "type", &type));
  out->type = FrameType(std::move(type));
  if (internal::Present(v, "typeVersion"))
    VT_RETURN_IF_ERROR(ReadJSON(v.Get("typeVersion"), &out->type_version));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "path", &out->path));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "pathSeparator", &out->path_separator));
  VT_RETURN_IF_ERROR(internal::ReadRaw(v, "custom", &out->custom));
  VT_RETURN_IF_ERROR(ReadList(v, "stats", &out->stats));
  VT_RETURN_IF_ERROR(ReadList(v, "notices", &out->notices));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "channel", &out->channel));
  VT_RETURN_IF_ERROR(
      internal::ReadString(v, "preferredVisualisationType", &out->preferred_visualization));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "preferredVisualisationPluginId",
                                          &out->preferred_visualization_plugin_id));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "executedQueryString", &out->executed_query_string));
  VT_RETURN_IF_ERROR(internal::ReadString(v, "dataTopic", &out->data_topic));
  if (internal::Present(v, "uniqueRowIdFields")) {
    JsonValue list = v.Get("uniqueRowIdFields");
    if (!list.IsArray()) return FieldTypeError("uniqueRowIdFields", "a list", list.TypeName());
    for (const JsonValue& e : list.Elements()) {
      // One element that is not a whole number fails the entire metadata read, e.g. [0,"a"].
      auto i = e.GetInt64();
      if (!i.ok())
        return FieldTypeError("uniqueRowIdFields", "a list of whole numbers", e.TypeName());
      out->unique_row_id_fields.push_back(*i);
    }
  }
  return nullptr;
}

}  // namespace vt::data
