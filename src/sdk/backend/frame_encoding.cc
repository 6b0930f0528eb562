#include "sdk/backend/frame_encoding.h"

namespace vt::backend {

Result<std::string> EncodeFrame(const data::Frame& frame, DataFrameFormat format) {
  (void)frame;
  switch (format) {
    case DataFrameFormat::kArrow:
    case DataFrameFormat::kJSON:
      // The Arrow and JSON frame encoders are wired in here once available.
      return Error::New("frame encoding is not available in this build");
  }
  return Error::New("unsupported data frame format");
}

}  // namespace vt::backend
