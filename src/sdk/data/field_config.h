// Display configuration of a field (`FieldConfig`) and the records it
// holds: thresholds, value mappings, data links and the enum type config.
//
// Every record has a JSON form: `WriteJSON` writes members in a fixed order
// and omits empty ones (empty strings, zero numbers, false, absent
// optionals, empty lists and maps); strings are written with <, >, & and
// U+2028/9 escaped. `ReadJSON` matches member names exactly, else without
// regard to case, ignores unknown members and leaves absent ones at their
// zero values (except where a record documents otherwise). Members that
// hold "any JSON value" keep the compact JSON text and are written as it
// stands.
//
// Thread-safety: plain values.
#ifndef VT_SDK_DATA_FIELD_CONFIG_H_
#define VT_SDK_DATA_FIELD_CONFIG_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace vt::data {

// Member name -> compact JSON text of any JSON value.
using RawJsonMap = std::map<std::string, std::string>;

// A double whose JSON form writes NaN and infinities as null (and reads
// null as -Inf). Finite values are written in Go's %v form: shortest
// round-trip digits, exponent form when the decimal exponent is below -4
// or at least 6 (1e+06, 1e-05).
struct ConfFloat64 {
  double value = 0;
  friend bool operator==(const ConfFloat64&, const ConfFloat64&) = default;
};
void WriteJSON(JsonWriter& w, ConfFloat64 f);
Error ReadJSON(const JsonValue& v, ConfFloat64* out);

// ---- thresholds ----

using ThresholdsMode = std::string;  // "absolute", "percentage"
inline constexpr const char kThresholdsModeAbsolute[] = "absolute";
inline constexpr const char kThresholdsModePercentage[] = "percentage";

struct Threshold {
  ConfFloat64 value;  // always written
  std::string color;
  std::string state;
};
// Reading starts from value -Inf; "value" is taken only when it is a
// number; any member other than value/color/state fails with
// "unexpected field: <key>".
void WriteJSON(JsonWriter& w, const Threshold& t);
Error ReadJSON(const JsonValue& v, Threshold* out);

struct ThresholdsConfig {
  ThresholdsMode mode;           // always written
  std::vector<Threshold> steps;  // always written
};
void WriteJSON(JsonWriter& w, const ThresholdsConfig& t);
Error ReadJSON(const JsonValue& v, ThresholdsConfig* out);

// ---- value mappings ----

struct ValueMappingResult {
  std::string text;
  std::string color;
  int64_t index = 0;
};

// "value": matched value (as text) -> result.
struct ValueMapper {
  std::map<std::string, ValueMappingResult> options;
};
// "range": from/to bounds, each optional.
struct RangeValueMapper {
  std::optional<ConfFloat64> from;
  std::optional<ConfFloat64> to;
  ValueMappingResult result;
};
using SpecialValueMatch = std::string;  // "null", "nan", "null+nan", "true", "false", "empty"
// "special": a special value class.
struct SpecialValueMapper {
  SpecialValueMatch match;
  ValueMappingResult result;
};
using ValueMapping = std::variant<ValueMapper, RangeValueMapper, SpecialValueMapper>;
using ValueMappings = std::vector<ValueMapping>;

// An array of {"type": kind, "options": ...}. Reading fails on an unknown
// kind with "unknown mapping type: %s".
void WriteJSON(JsonWriter& w, const ValueMappings& m);
Error ReadJSON(const JsonValue& v, ValueMappings* out);

// ---- data links ----

using SupportedTransformationTypes = std::string;  // "regex", "logfmt"

struct LinkTransformationConfig {
  SupportedTransformationTypes type;
  std::string field;
  std::string expression;
  std::string map_value;
};

struct DataLinkTimeRange {
  Time from;
  Time to;
};

struct InternalDataLink {
  std::optional<std::string> query;  // any JSON
  std::string datasource_uid;
  std::string datasource_name;
  std::optional<std::string> panels_state;  // any JSON
  std::optional<std::vector<LinkTransformationConfig>> transformations;
  std::optional<DataLinkTimeRange> time_range;
};

struct DataLink {
  std::string title;
  bool target_blank = false;
  std::string url;
  std::optional<InternalDataLink> internal;
};
void WriteJSON(JsonWriter& w, const DataLink& l);
Error ReadJSON(const JsonValue& v, DataLink* out);

// ---- type config ----

struct EnumFieldConfig {
  std::vector<std::string> text;  // always written
  std::vector<std::string> color;
  std::vector<std::string> icon;
  std::vector<std::string> description;
};

struct FieldTypeConfig {
  std::optional<EnumFieldConfig> enum_config;  // "enum"
};
void WriteJSON(JsonWriter& w, const FieldTypeConfig& c);
Error ReadJSON(const JsonValue& v, FieldTypeConfig* out);

// ---- FieldConfig ----

struct FieldConfig {
  std::string display_name;
  std::string display_name_from_ds;
  std::string path;
  std::string description;
  std::optional<bool> filterable;
  std::optional<bool> writeable;
  std::string unit;
  std::optional<uint16_t> decimals;
  std::optional<ConfFloat64> min;
  std::optional<ConfFloat64> max;
  double interval = 0;
  ValueMappings mappings;
  std::optional<ThresholdsConfig> thresholds;
  RawJsonMap color;
  std::vector<DataLink> links;
  std::string no_value;
  std::optional<FieldTypeConfig> type_config;  // "type"
  RawJsonMap custom;

  // Setters for chaining: store the value and return this config.
  FieldConfig& SetDecimals(uint16_t v) {
    decimals = v;
    return *this;
  }
  FieldConfig& SetMin(double v) {
    min = ConfFloat64{v};
    return *this;
  }
  FieldConfig& SetMax(double v) {
    max = ConfFloat64{v};
    return *this;
  }
  FieldConfig& SetFilterable(bool v) {
    filterable = v;
    return *this;
  }
};

void WriteJSON(JsonWriter& w, const FieldConfig& c);
Error ReadJSON(const JsonValue& v, FieldConfig* out);

// Writes the members of `c` into an object that the caller has opened
// (QueryStat adds "value" after them).
void WriteFieldConfigMembers(JsonWriter& w, const FieldConfig& c);

// Compact JSON text of any record with a WriteJSON overload.
template <class T>
std::string ToJSON(const T& t) {
  JsonWriter w;
  WriteJSON(w, t);
  return w.Take();
}

// Parses `text` and reads it into *out.
template <class T>
Error FromJSON(std::string_view text, T* out) {
  auto doc = JsonDocument::Parse(text);
  if (!doc.ok()) return doc.error();
  return ReadJSON(doc->root(), out);
}

}  // namespace vt::data

#endif  // VT_SDK_DATA_FIELD_CONFIG_H_
