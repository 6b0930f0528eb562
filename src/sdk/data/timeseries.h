// Time-series conversions: a long frame (a time column, string/bool factor
// columns that identify a series, value columns) becomes a wide frame (one
// time column, one value column per series, each named by labels) or a
// list of frames with one series each.
//
// Thread-safety: the functions are reentrant; each call owns the frames it
// creates. LongToWide shares the input's meta object with its result and
// sets its type on success, so the caller must own the input exclusively.
#ifndef VT_SDK_DATA_TIMESERIES_H_
#define VT_SDK_DATA_TIMESERIES_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/data/field.h"
#include "sdk/data/frame.h"
#include "sdk/data/frame_type.h"
#include "sdk/data/value.h"

namespace vt::data {

// How missing cells of a wide frame are filled.
enum class FillMode : int32_t { kPrevious = 0, kNull = 1, kValue = 2 };

struct FillMissing {
  FillMode mode = FillMode::kPrevious;
  double value = 0;  // used by kValue
};

// The version of the time-series frame types produced and expected here.
inline constexpr FrameTypeVersion kTimeSeriesTypeVersion{0, 1};

// The fill value for the cell at `row` of `field`:
//   * fill == nullptr: error "fill missing is disabled" (leave the cell);
//   * kPrevious: the element at row as stored (null included); the empty
//     box for a negative row;
//   * kNull (and any unknown mode): the empty box (null);
//   * kValue: fill->value converted to the field's element type: integers
//     truncated toward zero, float32 rounded, float64 unchanged, wrapped
//     in an optional for nullable types. Non-numeric types fail with "no
//     numeric value". A value that the type cannot hold (NaN or an
//     infinity for an integer type, a truncation outside the integer
//     type's range, a finite value beyond the float32 range) fails with
//     "fill value %v is out of range for field type %s", which leaves the
//     cell as created.
Result<Value> GetMissing(const FillMissing* fill, const Field& field, int64_t row);

// Converts a long frame to a wide frame; see the .cc file for the steps.
// fill may be null (no filling). The result has the input's Name and meta
// object (created when absent), typed "timeseries-wide" 0.1, no RefID.
// Errors: input not long, no rows, null time, times going backwards,
// duplicate factor names, and the input's RowLen errors.
Result<std::shared_ptr<Frame>> LongToWide(const Frame& long_frame, const FillMissing* fill);

// Sorts a wide frame's fields in place: time first, then the others by
// name, then label-less before labelled, then by the values of `keys` in
// turn (missing labels read as ""), or by the labels' text when no keys are
// given. Fails with "field sorting for a wide time series frame called on a
// series that is not a wide frame".
Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys);

// A list of "timeseries-multi" frames.
using MultiFrame = Frames;

// Converts the first frame (marked "timeseries-long") into one frame per
// series: (time, value), sorted by metric name, then labels. Frames after
// the first are only checked for presence. `frames` == nullptr fails with
// "frames may not be nil".
Result<MultiFrame> LongToMulti(const Frames* frames);
inline Result<MultiFrame> LongToMulti(const Frames& frames) { return LongToMulti(&frames); }

// One series under construction: a time field and a value field.
struct MetricRef {
  std::unique_ptr<Field> time_field;
  std::unique_ptr<Field> value_field;
  // The value field's name; "" without a value field.
  std::string GetMetricName() const { return value_field ? value_field->name : std::string(); }
  // The value field's labels (empty when absent).
  Labels GetLabels() const {
    return value_field && value_field->labels ? *value_field->labels : Labels();
  }
};

// A frame whose declared type version differs from the version this code
// expects.
class VersionWarning {
 public:
  // REQUIRES: data_version != library_version (panics otherwise).
  VersionWarning(FrameTypeVersion data_version, FrameTypeVersion library_version, FrameType type);

  const FrameTypeVersion& data_version() const { return data_version_; }
  const FrameTypeVersion& library_version() const { return library_version_; }
  const FrameType& frame_type() const { return type_; }
  bool DataNewer() const { return data_version_.Greater(library_version_); }
  // "datatype %s version %s is %s than library version %s".
  std::string Message() const;

 private:
  FrameTypeVersion data_version_;
  FrameTypeVersion library_version_;
  FrameType type_;
};

}  // namespace vt::data

#endif  // VT_SDK_DATA_TIMESERIES_H_
