// The one place where frames become protocol bytes: the Arrow IPC file or
// the frame JSON of one frame.
//
// Thread-safety: pure function; the frame is only read, so one frame shared
// by several responses (callers of one statement, answers from a cache) may
// be encoded by all of them at once.
#ifndef VT_SDK_TRANSPORT_FRAME_ENCODING_H_
#define VT_SDK_TRANSPORT_FRAME_ENCODING_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "sdk/backend/data.h"

namespace vt::transport {

// Encodes `frame` in `format` with `ref_id` as its RefID; any other format
// value fails with "unsupported data frame format".
Result<std::string> EncodeFrame(const data::Frame& frame, std::string_view ref_id,
                                backend::DataFrameFormat format);

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_FRAME_ENCODING_H_
