// Classification of a frame as a long, wide or non time series.
//
// Thread-safety: plain values.
#ifndef VT_SDK_DATA_TIME_SERIES_SCHEMA_H_
#define VT_SDK_DATA_TIME_SERIES_SCHEMA_H_

#include <string_view>
#include <vector>

namespace vt::data {

enum class TimeSeriesType : int32_t { kNot = 0, kLong = 1, kWide = 2 };
// "not", "long", "wide".
std::string_view TimeSeriesTypeText(TimeSeriesType t);

struct TimeSeriesSchema {
  TimeSeriesType type = TimeSeriesType::kNot;
  // Index of the first time.Time or *time.Time field.
  int time_index = 0;
  // That field is *time.Time.
  bool time_is_nullable = false;
  // Every field other than the time field and the factors, ascending.
  std::vector<int> value_indices;
  // Every string, *string, bool and *bool field, ascending.
  std::vector<int> factor_indices;
};

}  // namespace vt::data

#endif  // VT_SDK_DATA_TIME_SERIES_SCHEMA_H_
