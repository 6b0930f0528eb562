// Arrow IPC file writer.
//
// `WriteIpcFile` turns an ArrowTable into one self-contained Arrow IPC file
// (the random-access "file" format): the leading magic "ARROW1" and its
// padding, the schema message, one record batch holding every row (none
// when the table has no rows), the end-of-stream marker, the footer, the
// footer's length and the trailing magic. Metadata version V5,
// little-endian, no compression, no dictionaries; every message and body
// buffer starts on an 8-byte boundary and padding bytes are zero.
//
// Each column's values are copied straight from the frame's arrays into
// the output: fixed-width arrays with one memcpy, flag bytes packed eight
// at a time, a string column's offsets and bytes in one pass. A large file
// goes into a recycled output buffer (output_buffers.h) when one is long
// enough: the string columns' sizes are then learnt while they are
// written, so their strings are read once. Otherwise they are summed
// first, and the file goes into a buffer of exactly its size.
//
// Thread-safety: a pure function; it only reads the table.
#ifndef VT_SDK_DATA_ARROW_IPC_FILE_WRITER_H_
#define VT_SDK_DATA_ARROW_IPC_FILE_WRITER_H_

#include <string>

#include "core/error.h"
#include "sdk/data/arrow/arrow_table.h"

namespace vt::data {

// The IPC file bytes of `table`. Fails only when a string or binary column
// holds more than 2^31-1 bytes in total (the limit of Utf8/Binary offsets);
// nothing is returned then.
// REQUIRES: one column per schema field, each `table.num_rows` long, with
// a layout that fits the field's type.
Result<std::string> WriteIpcFile(const ArrowTable& table);

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_IPC_FILE_WRITER_H_
