// Streams (subscribe, publish, run): request model, the packet sender and
// the handler.
//
// Thread-safety: plain values. A StreamSender belongs to one RunStream call
// and must not be used from several threads at once.
#ifndef VT_SDK_BACKEND_STREAM_H_
#define VT_SDK_BACKEND_STREAM_H_

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/data/frame.h"
#include "sdk/data/json/frame_json.h"

namespace vt::backend {

struct SubscribeStreamRequest : HTTPHeaderAccessors<SubscribeStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  StringMap Headers;
};
struct PublishStreamRequest : HTTPHeaderAccessors<PublishStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
  StringMap Headers;
};
struct RunStreamRequest : HTTPHeaderAccessors<RunStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;
  StringMap Headers;
};

enum class StreamStatus : int { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };

struct SubscribeStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::optional<std::string> InitialData;
};

struct PublishStreamResponse {
  StreamStatus Status = StreamStatus::kOk;
  std::string Data;
};

struct StreamPacket {
  std::string Data;
};

// Where a RunStream call's packets go (the gRPC stream in production).
class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual Error Send(const StreamPacket& packet) = 0;
};

class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender& sender) : sender_(sender) {}
  // Sends the bytes as they are.
  Error SendBytes(std::string data);
  // Sends JSON text; fails with "invalid JSON data" unless it is valid.
  Error SendJSON(std::string data);
  // Sends the frame JSON of `frame` with the parts `include` selects; fails
  // with the encoder's error for a malformed frame.
  Error SendFrame(const data::Frame& frame, data::FrameInclude include);

 private:
  StreamPacketSender& sender_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual Result<SubscribeStreamResponse> SubscribeStream(const Context& ctx,
                                                          const SubscribeStreamRequest& req) = 0;
  virtual Result<PublishStreamResponse> PublishStream(const Context& ctx,
                                                      const PublishStreamRequest& req) = 0;
  virtual Error RunStream(const Context& ctx, const RunStreamRequest& req,
                          StreamSender& sender) = 0;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_STREAM_H_
