// The bytes of an answer kept in the shared store, and the store's keys.
//
// An answer is a small versioned header followed by the frames as the
// host receives them (one Arrow IPC file each):
//   "VTSA"  version (1 byte)  kind (1 byte)  2 zero bytes
//   expires-at (int64, Unix milliseconds, little-endian)
//   kind kFrames:  count (uint32), then per frame length (uint32) + bytes
//   kind kError:   source (1 byte: 0 plugin, 1 downstream), message length
//                  (uint32) + text, then the frames as for kFrames
//   kind kRunAlone: nothing more (the runner's answer was too large to
//                  hand over: each process runs the query itself)
// Anything that does not decode, or has another version, is an error (to
// the caller a miss).
//
// Thread-safety: pure functions.
#ifndef VT_SQLSOURCE_SHAREDSTORE_ANSWER_CODEC_H_
#define VT_SQLSOURCE_SHAREDSTORE_ANSWER_CODEC_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace vt::sqlsource::sharedstore {

inline constexpr uint8_t kAnswerVersion = 1;

struct Answer {
  enum class Kind : uint8_t { kFrames = 1, kError = 2, kRunAlone = 3 };
  Kind kind = Kind::kFrames;
  int64_t expires_unix_ms = 0;
  data::Frames frames;
  Error err;  // kError: the runner's error, with its source
};

// The bytes of frames (null frames are left out) and, when set, the
// error. Fails when a frame cannot be encoded.
Result<std::string> EncodeAnswer(const data::Frames& frames, const Error& err,
                                 int64_t expires_unix_ms);
std::string EncodeRunAlone(int64_t expires_unix_ms);
Result<Answer> DecodeAnswer(std::string_view bytes);

// The store's keys of one query: a SHA-256 of the parts that make two
// queries' answers differ, so no SQL text or secret is in the clear.
struct StoreKeys {
  std::string answer;  // the answer (result cache or handover)
  std::string lease;   // held by the process that runs the statement
  std::string want;    // the waiters that still want the answer
};
StoreKeys KeysFor(std::string_view identity);

}  // namespace vt::sqlsource::sharedstore

#endif  // VT_SQLSOURCE_SHAREDSTORE_ANSWER_CODEC_H_
