// Reads an Arrow IPC file written by MarshalArrow back into a frame.
//
// The inverse of MarshalArrow for the files it writes, so that an answer
// kept elsewhere as the bytes the host receives can be answered again:
// the schema's "name", "refId" and "meta", each field's name, "labels",
// "config" and "tstype" (which tells an enum from a uint16), the Arrow
// type and nullability give back the field type, and the values are read
// into typed vectors. Time values come back in UTC (the file keeps the
// instant, not its zone).
//
// Any bytes are accepted and checked (framing, flatbuffers, buffer bounds,
// offsets, metadata JSON); what does not decode gives an error, never a
// crash or an over-read.
//
// Thread-safety: pure function.
#ifndef VT_SDK_DATA_ARROW_READER_UNMARSHAL_ARROW_H_
#define VT_SDK_DATA_ARROW_READER_UNMARSHAL_ARROW_H_

#include <memory>
#include <string_view>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace vt::data {

Result<std::shared_ptr<Frame>> UnmarshalArrow(std::string_view bytes);

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_READER_UNMARSHAL_ARROW_H_
