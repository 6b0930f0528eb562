// The in-memory Arrow table a frame becomes before it is written as an IPC
// file: a schema (fields with their Arrow type, nullability and key/value
// metadata) and one column per field.
//
// Columns do not own their values: they point into the typed arrays of the
// frame they were built from, so building a table copies no values and the
// IPC writer copies each array once, straight into its output buffer.
//
// Lifetime: an ArrowTable borrows from its frame; it is valid while the
// frame lives and is not modified.
//
// Thread-safety: plain values; concurrent const use is safe.
#ifndef VT_SDK_DATA_ARROW_ARROW_TABLE_H_
#define VT_SDK_DATA_ARROW_ARROW_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sdk/data/value.h"

namespace vt::data {

// Key/value metadata, written in list order (callers sort it by key).
using ArrowMetadata = std::vector<std::pair<std::string, std::string>>;

// The Arrow types frames use.
enum class ArrowTypeId {
  kInt,            // bit_width 8/16/32/64, is_signed
  kFloatingPoint,  // bit_width 32 (single) or 64 (double)
  kUtf8,
  kBinary,
  kBool,
  kTimestampNanos,  // unit nanosecond, no time zone
};

struct ArrowType {
  ArrowTypeId id = ArrowTypeId::kInt;
  int bit_width = 0;
  bool is_signed = false;

  friend bool operator==(const ArrowType&, const ArrowType&) = default;
};

struct ArrowField {
  std::string name;
  ArrowType type;
  bool nullable = false;
  ArrowMetadata metadata;
};

struct ArrowSchema {
  std::vector<ArrowField> fields;
  ArrowMetadata metadata;
};

// One column's values, borrowed from a frame's vector.
struct ArrowColumn {
  // How `values` is laid out.
  enum class Layout {
    // Fixed-width elements of `width` bytes; element i starts at byte
    // i * `stride` (stride == width for a contiguous array; larger when the
    // value is one member of a bigger struct, as for time instants).
    kFixed,
    // One byte per element, 0 or non-zero (written as a bit).
    kBool,
    // An array of std::string (Utf8 or Binary).
    kStrings,
    // An array of JsonRawMessage (Binary).
    kRawJson,
  };

  Layout layout = Layout::kFixed;
  size_t length = 0;
  const void* values = nullptr;
  size_t width = 0;
  size_t stride = 0;
  // One byte per element, non-zero when set; nullptr for a column without
  // nulls (a non-nullable field).
  const uint8_t* valid = nullptr;
};

struct ArrowTable {
  ArrowSchema schema;
  // One per schema field, each `num_rows` long.
  std::vector<ArrowColumn> columns;
  size_t num_rows = 0;
};

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_ARROW_TABLE_H_
