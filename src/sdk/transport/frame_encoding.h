// The one place where frames become protocol bytes: the Arrow IPC file or
// the frame JSON of one frame.
//
// Thread-safety: pure function; the frame is only read.
#ifndef VT_SDK_TRANSPORT_FRAME_ENCODING_H_
#define VT_SDK_TRANSPORT_FRAME_ENCODING_H_

#include <string>

#include "core/error.h"
#include "sdk/backend/data.h"

namespace vt::transport {

// Encodes `frame` in `format`; any other format value fails with
// "unsupported data frame format".
Result<std::string> EncodeFrame(const data::Frame& frame, backend::DataFrameFormat format);

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_FRAME_ENCODING_H_
