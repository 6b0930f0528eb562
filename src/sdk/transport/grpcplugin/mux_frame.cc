/*
 * Converts headers to and from their 12 wire bytes by shifting, which makes the result independent
 * of the machine's byte order. Neither direction validates a field.
 */
#include "sdk/transport/grpcplugin/mux_frame.h"

namespace vt::grpcplugin::mux {

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    // The most significant byte goes first: a length of 65536 becomes the bytes 0, 1, 0, 0.
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

Header DecodeHeader(const uint8_t in[kHeaderSize]) {
  auto u32 = [](const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = u32(in + 4);
  h.length = u32(in + 8);
  return h;
}

}  // namespace vt::grpcplugin::mux
