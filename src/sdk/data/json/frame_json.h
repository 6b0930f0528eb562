// JSON form of frames: what the host receives when it asks for JSON frames,
// and what the chunked writer sends in JSON format.
//
// A frame is {"schema":{...},"data":{...}} (either part may be left out,
// see FrameInclude). The schema holds "name", "refId" (when non-empty),
// "meta" (when set) and "fields": per field "name" (when non-empty),
// "type" (script type), "typeInfo" {"frame": plain item type, "nullable":
// true for nullable types}, "labels" (when a map is present) and "config"
// (when set). The data holds "values" (one array per field), "entities"
// (rows whose float was NaN, +Inf or -Inf and was written null) and "nanos"
// (the sub-millisecond part of instants, which "values" gives as whole
// milliseconds), the last two only when needed.
//
// Floats use the fewest digits that read back to the same value (single
// precision digits for float32), plain decimal for 1e-6 <= |v| < 1e21 or 0
// and exponent form otherwise (1e-07, 1e+21). Strings escape <, >, &,
// U+2028 and U+2029 and replace invalid UTF-8 with U+FFFD; names, refId,
// labels and type strings use only the mandatory escapes. Raw JSON values
// are written verbatim when they are valid JSON, else null.
//
// Thread-safety: writers only read the frame; readers build new frames.
// All functions may be called from several threads at once.
#ifndef VT_SDK_DATA_JSON_FRAME_JSON_H_
#define VT_SDK_DATA_JSON_FRAME_JSON_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "sdk/data/frame.h"

namespace vt::data {

// Which parts of a frame are written. Any other value writes {}.
enum class FrameInclude : int {
  kAll = 1,  // schema and data
  kDataOnly = 2,
  kSchemaOnly = 3,
};

// Appends the frame's JSON to `out`. When the frame has a missing field or
// fields of unequal length, returns RowLen's error and leaves `out` as it
// was (this holds for the schema-only form too, which never reads values).
Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include);
// The same with `ref_id` written as the frame's RefID. The frame is not
// changed: a frame shared by several responses is written for each with
// its own RefID.
Error AppendFrameJSON(std::string& out, const Frame& frame, FrameInclude include,
                      std::string_view ref_id);

// The frame's JSON with the selected parts.
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include);
Result<std::string> FrameToJSON(const Frame& frame, FrameInclude include, std::string_view ref_id);
// The frame's JSON with schema and data.
Result<std::string> MarshalJSON(const Frame& frame);
// [frame,...] with schema and data; a null frame is written null. The first
// failing frame's error is returned and nothing else.
Result<std::string> MarshalJSON(const Frames& frames);
// Appends the same as MarshalJSON(frames) to `out`; on error `out` is
// left as it was.
Error AppendFramesJSON(std::string& out, const Frames& frames);

// Reads a frame from its JSON form. Malformed input gives an error, never
// a crash: unknown top-level or data keys ("unexpected field: <key>"), data
// before the schema ("fields is nil, malformed key order or frame without
// schema"), unknown field types, values of the wrong JSON type or out of
// range, arrays whose lengths do not match the frame.
Result<std::shared_ptr<Frame>> UnmarshalFrameJSON(std::string_view text);
// Reads [frame or null, ...].
Result<Frames> UnmarshalFramesJSON(std::string_view text);
// The same from an already parsed value (used inside larger documents).
Result<std::shared_ptr<Frame>> ReadFrameJSON(const JsonValue& v);

}  // namespace vt::data

#endif  // VT_SDK_DATA_JSON_FRAME_JSON_H_
