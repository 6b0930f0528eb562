/*
 * Picks the Arrow or JSON encoder for one frame and passes the caller's RefID alongside it, so the
 * frame stays unmodified.
 */
#include "sdk/transport/frame_encoding.h"

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/json/frame_json.h"

namespace vt::transport {

Result<std::string> EncodeFrame(const data::Frame& frame, std::string_view ref_id,
                                backend::DataFrameFormat format) {
  switch (format) {
    case backend::DataFrameFormat::kArrow:
      return data::MarshalArrow(frame, ref_id);
    case backend::DataFrameFormat::kJSON:
      return data::FrameToJSON(frame, data::FrameInclude::kAll, ref_id);
  }
  // An enum can hold a value cast from any number, so one matching neither case lands here.
  return Error::New("unsupported data frame format");
}

}  // namespace vt::transport
