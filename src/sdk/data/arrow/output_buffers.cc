#include "sdk/data/arrow/output_buffers.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace vt::data {
namespace {

struct Pooled {
  std::string buffer;
  std::chrono::steady_clock::time_point given_back;
};

struct Pool {
  std::mutex mu;
  std::vector<Pooled> buffers;  // guarded by mu
  size_t bytes = 0;             // their capacities; guarded by mu
};

Pool& ThePool() {
  static auto* pool = new Pool();  // never destroyed: used from gRPC threads until exit
  return *pool;
}

// REQUIRES: p.mu held.
std::string TakeAt(Pool& p, size_t i) {
  std::string out = std::move(p.buffers[i].buffer);
  p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(i));
  p.bytes -= out.capacity();
  return out;
}

// Backs the interior of a large new buffer with transparent huge pages
// where the kernel allows it: a fresh buffer of tens of megabytes otherwise
// costs one page fault per 4 KiB. Advisory only, and taken before the
// buffer is first touched.
void AdviseHugePages(char* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}

}  // namespace

std::string TakeOutputBuffer(size_t capacity) {
  std::string out;
  if (capacity >= kMinPooledBytes) {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> l(p.mu);
    // The smallest buffer that fits.
    size_t best = p.buffers.size();
    for (size_t i = 0; i < p.buffers.size(); ++i) {
      const size_t cap = p.buffers[i].buffer.capacity();
      if (cap >= capacity &&
          (best == p.buffers.size() || cap < p.buffers[best].buffer.capacity())) {
        best = i;
      }
    }
    if (best != p.buffers.size()) return TakeAt(p, best);
  }
  out.reserve(capacity);
  AdviseHugePages(out.data(), capacity);
  return out;
}

std::string TakeRecycledOutputBuffer(size_t min_length, size_t preferred_length) {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  const size_t none = p.buffers.size();
  size_t shortest_preferred = none, longest = none;
  for (size_t i = 0; i < p.buffers.size(); ++i) {
    const size_t len = p.buffers[i].buffer.size();
    if (len < min_length) continue;
    if (longest == none || len > p.buffers[longest].buffer.size()) longest = i;
    if (len >= preferred_length &&
        (shortest_preferred == none || len < p.buffers[shortest_preferred].buffer.size())) {
      shortest_preferred = i;
    }
  }
  if (shortest_preferred != none) return TakeAt(p, shortest_preferred);
  if (longest != none) return TakeAt(p, longest);
  return {};
}

void GiveBackOutputBuffer(std::string&& buffer) {
  std::string b = std::move(buffer);
  const size_t cap = b.capacity();
  if (cap < kMinPooledBytes || cap > kMaxPooledBytes) return;
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  // Make room by dropping the smallest buffers first; keep this one only
  // if it then fits.
  while (!p.buffers.empty() &&
         (p.buffers.size() >= kMaxPooled || p.bytes + cap > kMaxPooledBytes)) {
    size_t smallest = 0;
    for (size_t i = 1; i < p.buffers.size(); ++i) {
      if (p.buffers[i].buffer.capacity() < p.buffers[smallest].buffer.capacity()) smallest = i;
    }
    if (p.buffers[smallest].buffer.capacity() > cap) return;  // the pool keeps its larger ones
    TakeAt(p, smallest);
  }
  p.bytes += cap;
  p.buffers.push_back(Pooled{std::move(b), std::chrono::steady_clock::now()});
}

size_t ReleaseIdleOutputBuffers(std::chrono::steady_clock::time_point now,
                                std::chrono::steady_clock::duration idle) {
  std::vector<std::string> idle_buffers;  // freed outside the lock
  size_t freed = 0;
  {
    Pool& p = ThePool();
    std::lock_guard<std::mutex> l(p.mu);
    for (size_t i = p.buffers.size(); i-- > 0;) {
      if (now - p.buffers[i].given_back < idle) continue;
      idle_buffers.push_back(TakeAt(p, i));
      freed += idle_buffers.back().capacity();
    }
  }
  return freed;
}

size_t PooledOutputBufferBytes() {
  Pool& p = ThePool();
  std::lock_guard<std::mutex> l(p.mu);
  return p.bytes;
}

}  // namespace vt::data
