// Flatbuffer metadata of the Arrow IPC file format (internal to the
// writer): the schema message, the record batch message and the footer,
// each returned as the finished flatbuffer bytes.
//
// All messages carry metadata version V5 and little-endian byte order.
//
// Thread-safety: pure functions.
#ifndef VT_SDK_DATA_ARROW_IPC_METADATA_H_
#define VT_SDK_DATA_ARROW_IPC_METADATA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/data/arrow/arrow_table.h"

namespace vt::data::arrow_internal {

// A record batch body: one node per column, its buffers in column order
// (offsets relative to the start of the body).
struct BatchLayout {
  struct Node {
    int64_t length = 0;
    int64_t null_count = 0;
  };
  struct Buffer {
    int64_t offset = 0;
    int64_t length = 0;
  };
  int64_t length = 0;
  std::vector<Node> nodes;
  std::vector<Buffer> buffers;
  int64_t body_length = 0;
};

// Where a record batch message sits in the file (footer entry).
struct FileBlock {
  int64_t offset = 0;           // of the message's continuation marker
  int32_t metadata_length = 0;  // prefix + flatbuffer + padding
  int64_t body_length = 0;
};

// A Message flatbuffer with a Schema header and no body.
std::string SchemaMessage(const ArrowSchema& schema);
// A Message flatbuffer with a RecordBatch header.
std::string RecordBatchMessage(const BatchLayout& layout);
// The Footer flatbuffer: the schema and the record batch blocks.
std::string Footer(const ArrowSchema& schema, const std::vector<FileBlock>& batches);

}  // namespace vt::data::arrow_internal

#endif  // VT_SDK_DATA_ARROW_IPC_METADATA_H_
