// Reads an Arrow IPC file of one record batch (the form frames are sent
// in) back into a table of printable values: per column its name, Arrow
// type, nullability, key/value metadata and each value as text.
//
// Meant for tools and tests that show what went over the wire; it covers
// the types frames use (signed and unsigned integers, 32/64-bit floats,
// UTF-8, binary, bool, nanosecond timestamps). Every offset, length and
// count is checked against the input, so malformed or hostile bytes give
// an error, never a crash or an over-read.
//
// Thread-safety: pure function.
#ifndef VT_SDK_DATA_ARROW_READER_IPC_READER_H_
#define VT_SDK_DATA_ARROW_READER_IPC_READER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vt::data {

struct IpcColumn {
  std::string name;
  std::string type;  // e.g. "int64", "uint8", "float64", "utf8", "bool", "timestamp[ns]"
  bool nullable = false;
  std::vector<std::pair<std::string, std::string>> metadata;
  // Null entries are nullopt. Integers in decimal, floats in their
  // shortest round-trip form, bools as true/false, timestamps as
  // RFC 3339 UTC with as many fractional digits as needed, binary as lower-case hex.
  std::vector<std::optional<std::string>> values;
};

struct IpcTable {
  std::vector<std::pair<std::string, std::string>> metadata;  // of the schema
  std::vector<IpcColumn> columns;
  int64_t num_rows = 0;
};

// REQUIRES: nothing; any bytes are accepted and checked.
Result<IpcTable> ReadIpcFile(std::string_view bytes);

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_READER_IPC_READER_H_
