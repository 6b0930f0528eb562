/*
 * Wraps raw bytes, checked JSON text or an encoded frame in a packet and passes it to the
 * underlying sender.
 */
#include "sdk/backend/stream.h"

#include "core/json.h"

namespace vt::backend {

Error StreamSender::SendBytes(std::string data) {
  return sender_.Send(StreamPacket{std::move(data)});
}

Error StreamSender::SendJSON(std::string data) {
  // Parsing only validates; the original text is sent, whitespace included.
  if (!JsonDocument::Parse(data).ok()) return Error::New("invalid JSON data");
  return sender_.Send(StreamPacket{std::move(data)});
}

Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  VT_ASSIGN_OR_RETURN(std::string json, data::FrameToJSON(frame, include));
  return sender_.Send(StreamPacket{std::move(json)});
}

}  // namespace vt::backend
