// Renders a decoded Arrow frame as a readable text table: a title line,
// a header of column names and types, then one line per row, columns
// padded to a common width (long values are cut at kMaxCellWidth).
#ifndef VT_TOOLS_HOSTSIM_FRAME_TABLE_H_
#define VT_TOOLS_HOSTSIM_FRAME_TABLE_H_

#include <cstddef>
#include <string>

#include "sdk/data/arrow/reader/ipc_reader.h"

namespace vt::hostsim {

inline constexpr size_t kMaxCellWidth = 48;

// Each line starts with `indent`; the text ends with a line break.
std::string FormatTable(const data::IpcTable& table, const std::string& indent);

}  // namespace vt::hostsim

#endif  // VT_TOOLS_HOSTSIM_FRAME_TABLE_H_
