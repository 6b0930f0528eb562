/*
 * Turns frames and query failures into DataChunk messages and passes each to the send function.
 * Both methods build the chunk and send it under the same mutex; only the frame path reads or
 * updates the set of pairs whose schema was already encoded.
 */
#include "sdk/transport/chunk_writer.h"

#include <string>
#include <utility>

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/json/frame_json.h"

namespace vt::transport {

Error ChunkWriter::WriteFrame(std::string_view ref_id, std::string_view frame_id,
                              const data::Frame& frame) {
  // Held through the send, so a data-only chunk cannot overtake the chunk with its schema. The
  // mutex is not recursive: the send function must not call back into this writer.
  std::lock_guard<std::mutex> lock(mu_);
  if (ref_id.empty()) return Error::New("missing refID identifier");
  if (frame_id.empty()) return Error::New("missing frame identifier");

  DataChunk chunk;
  chunk.ref_id = std::string(ref_id);
  chunk.frame_id = std::string(frame_id);
  chunk.status = 200;
  chunk.format = format_;
  if (format_ == FrameFormat::kArrow) {
    VT_ASSIGN_OR_RETURN(chunk.frame, data::MarshalArrow(frame, ref_id));
  } else if (format_ == FrameFormat::kJSON) {
    // For "A" and "f1" the key is "A-f1": the first call finds it absent and includes the schema,
    // the next sends rows only.
    std::string key = chunk.ref_id + "-" + chunk.frame_id;
    bool first = !sent_schemas_.contains(key);
    VT_ASSIGN_OR_RETURN(
        chunk.frame,
        data::FrameToJSON(frame, first ? data::FrameInclude::kAll : data::FrameInclude::kDataOnly,
                          ref_id));
    // Remembered only once encoding succeeded, so a failed first chunk
    // does not leave the receiver without a schema.
    if (first) sent_schemas_.insert(std::move(key));
  }
  return send_(std::move(chunk));
}

Error ChunkWriter::WriteError(std::string_view ref_id, int32_t status, const Error& err,
                              std::string_view error_source) {
  // Unlike WriteFrame, an empty refID is accepted here, and format keeps its kArrow default
  // whatever format_ is.
  std::lock_guard<std::mutex> lock(mu_);
  DataChunk chunk;
  chunk.ref_id = std::string(ref_id);
  chunk.status = status;
  if (err) chunk.error = err.Message();
  chunk.error_source = std::string(error_source);
  return send_(std::move(chunk));
}

}  // namespace vt::transport
