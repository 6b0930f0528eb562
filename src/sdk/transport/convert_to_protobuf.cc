#include "sdk/transport/convert_to_protobuf.h"

#include <cstdint>

#include "core/error_source.h"
#include "core/format.h"
#include "core/panic.h"
#include "sdk/transport/frame_encoding.h"

namespace vt::transport {
namespace {

bool ValidStatus(int s) { return s >= 100 && s < 600; }

}  // namespace

int ProtoStatus(const backend::DataResponse& r) {
  int status = r.Status;
  if (r.Error && !ValidStatus(status)) status = GuessErrorStatus(r.Error);
  if (ValidStatus(status)) return status;
  return status == 0 ? 200 : 0;
}

namespace {

// The frames of `dr` encoded in `format`, in order. A frame without a
// RefID of its own is encoded with the response's key; the frame itself
// is left as it is (it may be shared with other responses being encoded).
Result<std::vector<std::string>> EncodeFrames(const std::string& ref_id,
                                              const backend::DataResponse& dr,
                                              backend::DataFrameFormat format) {
  const bool known_format =
      format == backend::DataFrameFormat::kArrow || format == backend::DataFrameFormat::kJSON;
  std::vector<std::string> out;
  out.reserve(dr.Frames.size());
  for (const auto& frame : dr.Frames) {
    if (!frame) return Error::New("frame can not be nil");
    if (!known_format) return Error::New("unsupported data frame format");
    const std::string& frame_ref_id = frame->ref_id.empty() ? ref_id : frame->ref_id;
    VT_ASSIGN_OR_RETURN(std::string bytes, EncodeFrame(*frame, frame_ref_id, format));
    out.push_back(std::move(bytes));
  }
  return out;
}

// The frames of `dr` encoded in `format`. A frame that cannot be encoded
// fails its own query, not the call: the other queries keep their answers,
// and this one is answered with the error (or keeps the error it had)
// without frames. Only a format the protocol lacks fails the call.
Result<std::vector<std::string>> EncodeAnswer(const std::string& ref_id, backend::DataResponse& dr,
                                              backend::DataFrameFormat format) {
  Result<std::vector<std::string>> frames = EncodeFrames(ref_id, dr, format);
  if (frames.ok()) return frames;
  if (format != backend::DataFrameFormat::kArrow && format != backend::DataFrameFormat::kJSON) {
    return frames.error();
  }
  dr.Frames.clear();
  if (!dr.Error) {
    dr.Error = PluginError(Errorf("failed to encode the query's frames: %w", frames.error()));
    dr.Status = 500;
    dr.ErrorSource = std::string(kSourcePlugin);
  }
  return std::vector<std::string>{};
}

// Every field of the DataResponse message but the frames.
void SetResponseFields(const backend::DataResponse& dr, backend::DataFrameFormat format,
                       pluginv2::DataResponse* p) {
  if (dr.Error) p->set_error(dr.Error.Message());
  p->set_status(ProtoStatus(dr));
  p->set_errorsource(dr.ErrorSource);
  p->set_format(static_cast<pluginv2::DataFrameFormat>(format));
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// A length-delimited field's tag byte (field numbers below 16).
constexpr char LengthDelimited(int field) { return static_cast<char>(field << 3 | 2); }

// Frames at least this large travel as pieces of their own.
constexpr size_t kOwnPieceBytes = 64 * 1024;

// Appends a length-delimited field holding `bytes`: small bytes are joined
// to `head`; large ones close `head` as a piece and become the next piece.
void AppendBytesField(std::vector<std::string>& pieces, std::string& head, int field,
                      std::string&& bytes) {
  head.push_back(LengthDelimited(field));
  PutVarint(head, bytes.size());
  if (bytes.size() < kOwnPieceBytes) {
    head += bytes;
    return;
  }
  pieces.push_back(std::move(head));
  head.clear();
  pieces.push_back(std::move(bytes));
}

// Closes the pieces of a message whose fields after the large one are
// `rest`, serialized by the library (fields are written in number order,
// so the concatenation is what the library writes for the whole message).
std::vector<std::string> ClosePieces(std::vector<std::string> pieces, std::string head,
                                     const google::protobuf::MessageLite& rest) {
  rest.AppendToString(&head);
  if (!head.empty()) pieces.push_back(std::move(head));
  return pieces;
}

}  // namespace

Result<pluginv2::QueryDataResponse> ToProto(backend::QueryDataResponse& resp,
                                            backend::DataFrameFormat format) {
  pluginv2::QueryDataResponse out;
  auto& responses = *out.mutable_responses();
  for (auto& [ref_id, dr] : resp.Responses) {
    VT_ASSIGN_OR_RETURN(std::vector<std::string> frames, EncodeAnswer(ref_id, dr, format));
    pluginv2::DataResponse& p = responses[ref_id];
    p.mutable_frames()->Reserve(static_cast<int>(frames.size()));
    for (std::string& f : frames) p.add_frames(std::move(f));
    SetResponseFields(dr, format, &p);
  }
  return out;
}

Result<std::vector<std::string>> ToWirePieces(backend::QueryDataResponse& resp,
                                              backend::DataFrameFormat format) {
  // QueryDataResponse { map<string, DataResponse> responses = 1; }: one
  // entry message { key = 1; value = 2; } per RefID; DataResponse's frames
  // (field 1) come first, then its other fields as the library writes them.
  std::vector<std::string> pieces;
  std::string head;  // bytes not yet in a piece
  for (auto& [ref_id, dr] : resp.Responses) {
    VT_ASSIGN_OR_RETURN(std::vector<std::string> frames, EncodeAnswer(ref_id, dr, format));
    pluginv2::DataResponse fields;
    SetResponseFields(dr, format, &fields);
    const std::string rest = fields.SerializeAsString();
    size_t value_len = rest.size();
    for (const std::string& f : frames) value_len += 1 + VarintSize(f.size()) + f.size();
    const size_t entry_len =
        1 + VarintSize(ref_id.size()) + ref_id.size() + 1 + VarintSize(value_len) + value_len;
    head.push_back(LengthDelimited(1));
    PutVarint(head, entry_len);
    head.push_back(LengthDelimited(1));
    PutVarint(head, ref_id.size());
    head += ref_id;
    head.push_back(LengthDelimited(2));
    PutVarint(head, value_len);
    for (std::string& f : frames) AppendBytesField(pieces, head, 1, std::move(f));
    head += rest;
  }
  if (!head.empty()) pieces.push_back(std::move(head));
  size_t total = 0;
  for (const std::string& p : pieces) total += p.size();
  if (total > static_cast<size_t>(INT32_MAX)) {
    return Errorf("the response of %d bytes is larger than the %d bytes a message can hold", total,
                  INT32_MAX);
  }
  return pieces;
}

std::vector<std::string> ToWirePieces(DataChunk&& chunk) {
  // QueryChunkedDataResponse { refId = 1; frameId = 2; frame = 3; error = 4;
  // status = 5; errorSource = 6; format = 7; }
  pluginv2::QueryChunkedDataResponse ids;
  ids.set_refid(std::move(chunk.ref_id));
  ids.set_frameid(std::move(chunk.frame_id));
  std::string head = ids.SerializeAsString();
  std::vector<std::string> pieces;
  // proto3 leaves an empty bytes field out.
  if (!chunk.frame.empty()) AppendBytesField(pieces, head, 3, std::move(chunk.frame));
  pluginv2::QueryChunkedDataResponse rest;
  rest.set_error(std::move(chunk.error));
  rest.set_status(chunk.status);
  rest.set_errorsource(std::move(chunk.error_source));
  rest.set_format(static_cast<pluginv2::DataFrameFormat>(chunk.format));
  return ClosePieces(std::move(pieces), std::move(head), rest);
}

std::vector<std::string> ToWirePieces(const backend::CallResourceResponse& r) {
  // CallResourceResponse { code = 1; headers = 2; body = 3; }
  pluginv2::CallResourceResponse fields =
      ToProto(backend::CallResourceResponse{r.Status, r.Headers, {}});
  std::string head = fields.SerializeAsString();
  std::vector<std::string> pieces;
  if (!r.Body.empty()) AppendBytesField(pieces, head, 3, std::string(r.Body));
  if (!head.empty()) pieces.push_back(std::move(head));
  return pieces;
}

pluginv2::CheckHealthResponse ToProto(const backend::CheckHealthResult& r) {
  pluginv2::CheckHealthResponse out;
  switch (r.Status) {
    case backend::HealthStatus::kUnknown:
      out.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case backend::HealthStatus::kOk:
      out.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case backend::HealthStatus::kError:
      out.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      throw Panic("unsupported protobuf health status type in sdk");
  }
  out.set_message(r.Message);
  out.set_jsondetails(r.JSONDetails);
  return out;
}

pluginv2::CallResourceResponse ToProto(const backend::CallResourceResponse& r) {
  pluginv2::CallResourceResponse out;
  out.set_code(r.Status);
  for (const auto& [k, values] : r.Headers) {
    auto& list = (*out.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  out.set_body(r.Body);
  return out;
}

}  // namespace vt::transport
