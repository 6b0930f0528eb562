/*
 * Classifies frame type names by exact comparison with the known constants, and converts the
 * layout version to text and JSON. IsKnownType and Kind build on the group predicates, so a new
 * type name is recognised once its predicate lists it. A version is read as a strict pair and
 * stored only after both numbers have passed.
 */
#include "sdk/data/frame_type.h"

#include "core/format.h"

namespace vt::data {

bool FrameType::IsKnownType() const { return IsTimeSeries() || IsNumeric() || IsLogs(); }

bool FrameType::IsTimeSeries() const {
  return value_ == kFrameTypeTimeSeriesWide || value_ == kFrameTypeTimeSeriesLong ||
         value_ == kFrameTypeTimeSeriesMany || value_ == kFrameTypeTimeSeriesMulti;
}

bool FrameType::IsNumeric() const {
  return value_ == kFrameTypeNumericWide || value_ == kFrameTypeNumericLong ||
         value_ == kFrameTypeNumericMulti;
}

bool FrameType::IsLogs() const { return value_ == kFrameTypeLogLines; }

std::string_view FrameType::Kind() const {
  if (IsTimeSeries()) return kFrameTypeKindTimeSeries;
  if (IsNumeric()) return kFrameTypeKindNumeric;
  // Log lines are a known type without a kind, so "log-lines" gives the same empty result as an
  // unknown name.
  return {};
}

std::string FrameTypeVersion::String() const {
  return Sprintf("%v.%v", major_number, minor_number);
}

void WriteJSON(JsonWriter& w, const FrameTypeVersion& v) {
  w.BeginArray().Uint(v.major_number).Uint(v.minor_number).EndArray();
}

Error ReadJSON(const JsonValue& v, FrameTypeVersion* out) {
  *out = FrameTypeVersion{};
  // A missing or null version is not an error and gives 0.0.
  if (!v.valid() || v.IsNull()) return nullptr;
  if (!v.IsArray()) return Errorf("frame type version must be an array, got %s", v.TypeName());
  auto items = v.Elements();
  if (items.size() != 2)
    return Errorf("frame type version must have 2 elements, got %d", items.size());
  uint32_t parts[2];
  for (int i = 0; i < 2; ++i) {
    auto n = items[i].GetUint64();
    // Checked at 64 bits before narrowing, so 4294967296 is refused and does not wrap to 0.
    if (!n.ok() || *n > UINT32_MAX)
      return Errorf("invalid frame type version element %s", items[i].ToJson());
    parts[i] = static_cast<uint32_t>(*n);
  }
  out->major_number = parts[0];
  out->minor_number = parts[1];
  return nullptr;
}

}  // namespace vt::data
