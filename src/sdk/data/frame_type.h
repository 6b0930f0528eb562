// FrameType: the kind of a frame, stored in its meta's "type", and the
// version of that kind's layout.
//
// Thread-safety: plain values.
#ifndef VT_SDK_DATA_FRAME_TYPE_H_
#define VT_SDK_DATA_FRAME_TYPE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace vt::data {

inline constexpr std::string_view kFrameTypeTimeSeriesWide = "timeseries-wide";
inline constexpr std::string_view kFrameTypeTimeSeriesLong = "timeseries-long";
inline constexpr std::string_view kFrameTypeTimeSeriesMany = "timeseries-many";
inline constexpr std::string_view kFrameTypeTimeSeriesMulti = "timeseries-multi";
inline constexpr std::string_view kFrameTypeNumericWide = "numeric-wide";
inline constexpr std::string_view kFrameTypeNumericLong = "numeric-long";
inline constexpr std::string_view kFrameTypeNumericMulti = "numeric-multi";
inline constexpr std::string_view kFrameTypeLogLines = "log-lines";

inline constexpr std::string_view kFrameTypeKindTimeSeries = "timeseries";
inline constexpr std::string_view kFrameTypeKindNumeric = "numeric";

// A frame type name; any string is allowed, the predicates recognise the
// known ones.
class FrameType {
 public:
  FrameType() = default;
  FrameType(std::string_view s) : value_(s) {}        // NOLINT: a string is a type.
  FrameType(const char* s) : value_(s) {}             // NOLINT
  FrameType(std::string s) : value_(std::move(s)) {}  // NOLINT

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  bool IsKnownType() const;
  bool IsTimeSeries() const;
  bool IsNumeric() const;
  bool IsLogs() const;
  // "timeseries", "numeric" or "".
  std::string_view Kind() const;

  friend bool operator==(const FrameType&, const FrameType&) = default;
  friend bool operator==(const FrameType& a, std::string_view b) { return a.value_ == b; }

 private:
  std::string value_;
};

// [major, minor], ordered by major then minor.
struct FrameTypeVersion {
  uint32_t major_number = 0;
  uint32_t minor_number = 0;

  bool Less(const FrameTypeVersion& o) const {
    return major_number != o.major_number ? major_number < o.major_number
                                          : minor_number < o.minor_number;
  }
  bool Greater(const FrameTypeVersion& o) const { return o.Less(*this); }
  // "major.minor", e.g. "0.1".
  std::string String() const;
  friend bool operator==(const FrameTypeVersion&, const FrameTypeVersion&) = default;
};

// JSON: [major,minor].
void WriteJSON(JsonWriter& w, const FrameTypeVersion& v);
Error ReadJSON(const JsonValue& v, FrameTypeVersion* out);

}  // namespace vt::data

#endif  // VT_SDK_DATA_FRAME_TYPE_H_
