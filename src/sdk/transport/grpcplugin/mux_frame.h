// The frame codec of the host's stream multiplexer (see mux.h): every
// frame starts with a 12-byte big-endian header of version (always 0),
// type, flags, stream ID and length.
//
// Thread-safety: constants and pure functions.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_FRAME_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_FRAME_H_

#include <cstddef>
#include <cstdint>

namespace vt::grpcplugin::mux {

inline constexpr uint8_t kVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

inline constexpr uint32_t kInitialWindow = 256 * 1024;
// Our data frames carry at most this much, so that a peer that credits
// lazily never sees its whole window taken by one frame.
inline constexpr uint32_t kMaxDataFrame = 64 * 1024;

struct Header {
  uint8_t version = kVersion;
  uint8_t type = kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool operator==(const Header&) const = default;
};

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]);
Header DecodeHeader(const uint8_t in[kHeaderSize]);

}  // namespace vt::grpcplugin::mux

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_FRAME_H_
