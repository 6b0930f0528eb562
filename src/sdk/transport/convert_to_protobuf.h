// Conversions from the plain response model to host protocol messages.
//
// Thread-safety: pure functions, except that ToProto(QueryDataResponse)
// and ToWirePieces(QueryDataResponse) answer a query whose frames cannot be
// encoded with the error (below), in the response itself. Frames are only
// read: a frame without a RefID is encoded with its response's key and is
// not changed, so frames shared by several responses may be encoded by all
// of them at once.
#ifndef VT_SDK_TRANSPORT_CONVERT_TO_PROTOBUF_H_
#define VT_SDK_TRANSPORT_CONVERT_TO_PROTOBUF_H_

#include <string>
#include <vector>

#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/genproto/pluginv2/backend.pb.h"
#include "sdk/transport/chunk_writer.h"

namespace vt::transport {

// The status written for a DataResponse: Status, or the status guessed
// from Error when Status is invalid and Error set; then 200 for 0 and 0
// for anything else outside 100..599.
int ProtoStatus(const backend::DataResponse& r);

// Encodes every frame in `format`. A query whose frames cannot be encoded
// (a null frame: "frame can not be nil"; the encoder's error) is answered
// with that error, wrapped as a plugin error with status 500, and no
// frames, unless it already carries an error, which it keeps; the other
// queries are unaffected. Fails only with "unsupported data frame format".
Result<pluginv2::QueryDataResponse> ToProto(backend::QueryDataResponse& resp,
                                            backend::DataFrameFormat format);

// The same QueryDataResponse in its protobuf wire form, as pieces whose
// concatenation is the serialized message (responses in RefID order). A
// large encoded frame is a piece of its own, so that a transport can send
// it as it stands instead of copying it into one message buffer; small
// pieces are joined. Same checks and errors as ToProto.
Result<std::vector<std::string>> ToWirePieces(backend::QueryDataResponse& resp,
                                              backend::DataFrameFormat format);

// A QueryChunkedDataResponse message (one chunk) in its wire form, as
// pieces like those above: a large encoded frame is a piece of its own,
// moved out of `chunk` rather than copied.
std::vector<std::string> ToWirePieces(DataChunk&& chunk);

// A CallResourceResponse message in its wire form: a large body is a piece
// of its own (the one copy of it the answer makes).
std::vector<std::string> ToWirePieces(const backend::CallResourceResponse& r);

// REQUIRES: r.Status is UNKNOWN, OK or ERROR; else vt::Panic
// "unsupported protobuf health status type in sdk".
pluginv2::CheckHealthResponse ToProto(const backend::CheckHealthResult& r);

pluginv2::CallResourceResponse ToProto(const backend::CallResourceResponse& r);

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_CONVERT_TO_PROTOBUF_H_
