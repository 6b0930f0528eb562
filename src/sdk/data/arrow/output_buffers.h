// Recycled output buffers for large encodings.
//
// A fresh buffer of tens of megabytes costs the kernel a page fault and the
// zeroing of every page before the first byte is written, which takes
// about as long as writing the encoding itself. An encoder takes its
// buffer here; whoever ends up owning the finished bytes may give the
// buffer back once they are sent, for the next large encoding to reuse. A
// recycled buffer keeps the length and the bytes it was given back with,
// so that an encoder can write through it without a zero fill first.
// Only buffers of at least kMinPooledBytes are kept, at most kMaxPooled of
// them and kMaxPooledBytes in all; a buffer nobody has taken for
// kOutputBufferIdle is freed by the next ReleaseIdleOutputBuffers (the
// process calls it periodically), so a quiet process holds none.
//
// Thread-safety: safe for concurrent use.
#ifndef VT_SDK_DATA_ARROW_OUTPUT_BUFFERS_H_
#define VT_SDK_DATA_ARROW_OUTPUT_BUFFERS_H_

#include <chrono>
#include <cstddef>
#include <string>

namespace vt::data {

inline constexpr size_t kMinPooledBytes = size_t{1} << 20;
inline constexpr size_t kMaxPooledBytes = size_t{96} << 20;
inline constexpr size_t kMaxPooled = 2;
// Long enough to carry a buffer across the refreshes of a dashboard, short
// enough that a burst's buffers are gone soon after it.
inline constexpr std::chrono::seconds kOutputBufferIdle{5};

// A string with room for at least `capacity` bytes: the smallest recycled
// one that has, with the length and the bytes it was given back with, else
// a new, empty one. Recycled bytes may belong to another request: the
// caller overwrites every byte it keeps before the string leaves its hands.
std::string TakeOutputBuffer(size_t capacity);

// A recycled string at least `min_length` long (long, not merely with room:
// it can be written through without first being lengthened, which would
// zero-fill it): the shortest one at least `preferred_length` long, else the
// longest; an empty string when none is. Same care with its bytes.
std::string TakeRecycledOutputBuffer(size_t min_length, size_t preferred_length);

// Gives a buffer back. Buffers outside the pool's limits are freed.
void GiveBackOutputBuffer(std::string&& buffer);

// Frees the pooled buffers last given back before `now - idle`; returns the
// bytes freed.
size_t ReleaseIdleOutputBuffers(
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now(),
    std::chrono::steady_clock::duration idle = kOutputBufferIdle);

// The bytes the pool holds.
size_t PooledOutputBufferBytes();

}  // namespace vt::data

#endif  // VT_SDK_DATA_ARROW_OUTPUT_BUFFERS_H_
