// Frame metadata (`FrameMeta`) and the records it holds: query statistics
// (`QueryStat`) and notices (`Notice`). The JSON form of FrameMeta is
// embedded in both the Arrow and the JSON encoding of a frame; see
// field_config.h for the shared JSON rules.
//
// Thread-safety: plain values. A FrameMeta may be shared by several frames
// (conversions hand their input's meta object to their output); mutate it
// only while one thread owns all of them.
#ifndef VT_SDK_DATA_FRAME_META_H_
#define VT_SDK_DATA_FRAME_META_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame_type.h"

namespace vt::data {

// A FieldConfig plus a value; the config's members are written at the same
// level as "value" (which comes last and is always written).
struct QueryStat : FieldConfig {
  double value = 0;

  QueryStat& SetDecimals(uint16_t v) {
    FieldConfig::SetDecimals(v);
    return *this;
  }
  QueryStat& SetMin(double v) {
    FieldConfig::SetMin(v);
    return *this;
  }
  QueryStat& SetMax(double v) {
    FieldConfig::SetMax(v);
    return *this;
  }
  QueryStat& SetFilterable(bool v) {
    FieldConfig::SetFilterable(v);
    return *this;
  }
};
void WriteJSON(JsonWriter& w, const QueryStat& s);
Error ReadJSON(const JsonValue& v, QueryStat* out);

// Written as "info", "warning", "error"; other values as "".
enum class NoticeSeverity : int32_t { kInfo = 0, kWarning = 1, kError = 2 };
std::string_view NoticeSeverityText(NoticeSeverity s);

// Which inspector tab a notice points to. JSON carries the number.
enum class InspectType : int32_t { kNone = 0, kMeta = 1, kError = 2, kData = 3, kStats = 4 };
// "meta", "error", "data", "stats"; "" for kNone and unknown values.
std::string_view InspectTypeText(InspectType t);

struct Notice {
  NoticeSeverity severity = NoticeSeverity::kInfo;  // always written
  std::string text;                                 // always written
  std::string link;
  InspectType inspect = InspectType::kNone;
};
// Reading an unknown severity fails with "unrecognized notice severity %v".
void WriteJSON(JsonWriter& w, const Notice& n);
Error ReadJSON(const JsonValue& v, Notice* out);

using VisType = std::string;    // "graph", "table", "logs", "trace", "nodeGraph", ...
using DataTopic = std::string;  // "annotations", ...

struct FrameMeta {
  FrameType type;
  FrameTypeVersion type_version;  // always written, [0,0] when unset
  std::string path;
  std::string path_separator;
  std::optional<std::string> custom;  // any JSON, written as it stands
  std::vector<QueryStat> stats;
  std::vector<Notice> notices;
  std::string channel;
  VisType preferred_visualization;
  std::string preferred_visualization_plugin_id;
  std::string executed_query_string;
  DataTopic data_topic;
  std::vector<int64_t> unique_row_id_fields;
};
void WriteJSON(JsonWriter& w, const FrameMeta& m);
Error ReadJSON(const JsonValue& v, FrameMeta* out);

}  // namespace vt::data

#endif  // VT_SDK_DATA_FRAME_META_H_
