// Arrow encoding of frames: what the host receives for every frame of a
// query response.
//
// `MarshalArrow` writes one self-contained Arrow IPC file per frame. The
// schema carries the metadata "meta" (FrameMeta JSON, only when the frame
// has one), "name" and "refId"; every field carries "config" (FieldConfig
// JSON, when set), "labels" (Labels JSON, when a map is present, even an
// empty one) and "tstype" (its script type), keys in ascending order.
// Types: int8..uint64 as Int, float32/float64 as FloatingPoint (NaN and
// infinities as they are), string as Utf8, bool as Bool, time as Timestamp
// (nanoseconds, no zone; the value's own zone is dropped), raw JSON as
// Binary, enum as UInt16. Nullable field types give nullable Arrow fields;
// nulls are cleared validity bits over zero value slots.
//
// Thread-safety: encoding only reads the frame; several threads may encode
// the same frame at once.
#ifndef VT_SDK_DATA_ARROW_MARSHAL_ARROW_H_
#define VT_SDK_DATA_ARROW_MARSHAL_ARROW_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/data/arrow/arrow_table.h"
#include "sdk/data/frame.h"

namespace vt::data {

// The Arrow schema and the columns of `frame`, borrowing its arrays (see
// arrow_table.h for the lifetime). Fails with the frame's RowLen error when
// a field is missing or the lengths differ.
Result<ArrowTable> FrameToArrowTable(const Frame& frame);
// The same with `ref_id` as the schema's "refId". The frame is not changed:
// a frame shared by several responses is encoded for each with its own
// RefID.
Result<ArrowTable> FrameToArrowTable(const Frame& frame, std::string_view ref_id);

// The Arrow IPC file of `frame`. On failure (RowLen, or a text column past
// the 2 GiB offset limit) nothing but the error is returned.
Result<std::string> MarshalArrow(const Frame& frame);
Result<std::string> MarshalArrow(const Frame& frame, std::string_view ref_id);

// One Arrow IPC file per frame, in order. A null frame fails with "frame
// can not be nil"; the first failure is returned and no list is produced.
Result<std::vector<std::string>> MarshalArrow(const Frames& frames);

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_MARSHAL_ARROW_H_
