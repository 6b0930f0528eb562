#include "sdk/data/time_series_schema.h"

#include "sdk/data/frame.h"

namespace vt::data {

std::string_view TimeSeriesTypeText(TimeSeriesType t) {
  switch (t) {
    case TimeSeriesType::kLong:
      return "long";
    case TimeSeriesType::kWide:
      return "wide";
    default:
      return "not";
  }
}

data::TimeSeriesSchema Frame::TimeSeriesSchema() const {
  data::TimeSeriesSchema s;
  if (fields.empty()) return s;
  bool found_time = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    // A missing field has no type and is neither time nor factor; it counts
    // as a value so that the conversions report it through RowLen.
    FieldType t = fields[i] ? fields[i]->Type() : FieldType::kUnknown;
    if (!found_time && IsTime(t)) {
      found_time = true;
      s.time_index = static_cast<int>(i);
      s.time_is_nullable = t == FieldType::kNullableTime;
      continue;
    }
    if (t == FieldType::kString || t == FieldType::kNullableString || t == FieldType::kBool ||
        t == FieldType::kNullableBool) {
      s.factor_indices.push_back(static_cast<int>(i));
    } else {
      s.value_indices.push_back(static_cast<int>(i));
    }
  }
  if (!found_time || s.value_indices.empty()) return data::TimeSeriesSchema{};
  s.type = s.factor_indices.empty() ? TimeSeriesType::kWide : TimeSeriesType::kLong;
  return s;
}

}  // namespace vt::data
