// Streams the answer of a chunked query: each frame (or part of a frame)
// and each per-query failure becomes one message of the call's stream.
//
// The writer encodes frames in the format the request asked for and hands
// each message to the send function it was built with; the host-protocol
// layer binds that function to the gRPC stream. In JSON format the first
// chunk of each (refID, frameID) pair carries schema and data and later
// chunks of the same pair carry data only, so the receiver appends rows to
// the frame it already knows.
//
// Thread-safety: WriteFrame and WriteError may be called from several
// threads; one lock serialises them (and with them the send calls and the
// set of pairs already sent).
#ifndef VT_SDK_TRANSPORT_CHUNK_WRITER_H_
#define VT_SDK_TRANSPORT_CHUNK_WRITER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace vt::transport {

// Encoding of frames in a response (the protocol's DataFrameFormat).
// Values other than these two are carried through as numbers.
enum class FrameFormat : int32_t { kArrow = 0, kJSON = 1 };

// One message of the chunked stream (the protocol's chunk message).
struct DataChunk {
  std::string ref_id;
  std::string frame_id;
  std::string frame;  // encoded frame; empty for an error chunk
  std::string error;  // error text
  int32_t status = 0;
  std::string error_source;  // "plugin", "downstream" or empty
  FrameFormat format = FrameFormat::kArrow;
};

// Sends one chunk on the call's stream; its error is returned to the
// writer's caller.
using ChunkSender = std::function<Error(DataChunk&& chunk)>;

class ChunkWriter {
 public:
  ChunkWriter(FrameFormat format, ChunkSender send) : format_(format), send_(std::move(send)) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Encodes the frame with `ref_id` as its RefID and sends one chunk with
  // status 200; the frame itself is not changed (it may be shared with
  // other responses). Fails with "missing refID identifier" / "missing frame
  // identifier" for empty identifiers and with the encoder's error (a
  // malformed frame); nothing is sent then. Otherwise returns the send
  // function's result. A format other than Arrow or JSON sends the chunk
  // without frame bytes.
  Error WriteFrame(std::string_view ref_id, std::string_view frame_id, const data::Frame& frame);

  // Sends the failure of query `ref_id`: a chunk with the status, the
  // error's text (when `err` is set) and `error_source`, without a frame.
  Error WriteError(std::string_view ref_id, int32_t status, const Error& err,
                   std::string_view error_source = {});

 private:
  const FrameFormat format_;
  const ChunkSender send_;
  std::mutex mu_;
  // "refID-frameID" pairs whose schema has gone out in JSON format.
  std::set<std::string, std::less<>> sent_schemas_;  // guarded by mu_
};

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_CHUNK_WRITER_H_
