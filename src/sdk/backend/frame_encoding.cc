#include "sdk/backend/frame_encoding.h"

#include "sdk/data/arrow/marshal_arrow.h"

namespace vt::backend {

Result<std::string> EncodeFrame(const data::Frame& frame, DataFrameFormat format) {
  switch (format) {
    case DataFrameFormat::kArrow:
      return data::MarshalArrow(frame);
    case DataFrameFormat::kJSON:
      // The frame JSON encoder is wired in here once it is available.
      return Error::New("JSON frame encoding is not available in this build");
  }
  return Error::New("unsupported data frame format");
}

}  // namespace vt::backend
