#include "sdk/backend/stream.h"

#include "core/json.h"

namespace vt::backend {

Error StreamSender::SendBytes(std::string data) { return sender_.Send(StreamPacket{std::move(data)}); }

Error StreamSender::SendJSON(std::string data) {
  if (!JsonDocument::Parse(data).ok()) return Error::New("invalid JSON data");
  return sender_.Send(StreamPacket{std::move(data)});
}

}  // namespace vt::backend
