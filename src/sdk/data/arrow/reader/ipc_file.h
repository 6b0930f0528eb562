// The framing of an Arrow IPC file of at most one record batch (the form
// frames are sent in), checked the way a conforming reader relies on it:
// magics, continuation markers, 8-byte alignment of messages, body and
// buffers, flatbuffer verification, version V5, the end-of-stream marker,
// the block and buffer bounds, and no stray bytes between the parts.
//
// ReadIpcFile builds on it; tests use it to look at the flatbuffer metadata
// and the buffers our writer produced.
//
// Thread-safety: pure functions; a view points into the bytes it was read
// from.
#ifndef VT_SDK_DATA_ARROW_READER_IPC_FILE_H_
#define VT_SDK_DATA_ARROW_READER_IPC_FILE_H_

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "arrow_ipc_generated.h"
#include "core/error.h"

namespace vt::data {

struct IpcFileView {
  const arrowfb::Footer* footer = nullptr;
  const arrowfb::Schema* schema = nullptr;      // of the schema message
  const arrowfb::RecordBatch* batch = nullptr;  // null without a batch
  std::string_view body;                        // of the batch

  // Bytes of buffer `i` of the batch.
  // REQUIRES: batch != nullptr and i < batch->buffers()->size().
  std::string_view Buffer(size_t i) const {
    const auto* b = batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i));
    return body.substr(static_cast<size_t>(b->offset()), static_cast<size_t>(b->length()));
  }
};

// Any bytes are accepted and checked; the view is valid while `bytes` is.
Result<IpcFileView> ParseIpcFile(std::string_view bytes);

// Walks the buffers of a record batch in order, each checked to lie inside
// the body ("too few buffers", "buffer outside the body").
class BatchBuffers {
 public:
  BatchBuffers(const arrowfb::RecordBatch& batch, std::string_view body)
      : batch_(batch), body_(body) {}
  Result<std::string_view> Next();

 private:
  const arrowfb::RecordBatch& batch_;
  std::string_view body_;
  flatbuffers::uoffset_t next_ = 0;
};

// Key/value metadata in order; missing keys or values read as empty.
std::vector<std::pair<std::string, std::string>> KeyValues(
    const flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>* kv);

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_READER_IPC_FILE_H_
