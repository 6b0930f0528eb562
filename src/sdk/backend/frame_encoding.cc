/*
 * Encodes one frame as Arrow or JSON; a format outside the enum, such as 2 cast from an integer,
 * falls past the switch into the error.
 */
#include "sdk/backend/frame_encoding.h"

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/json/frame_json.h"

namespace vt::backend {

Result<std::string> EncodeFrame(const data::Frame& frame, DataFrameFormat format) {
  switch (format) {
    case DataFrameFormat::kArrow:
      return data::MarshalArrow(frame);
    case DataFrameFormat::kJSON:
      return data::FrameToJSON(frame, data::FrameInclude::kAll);
  }
  return Error::New("unsupported data frame format");
}

}  // namespace vt::backend
