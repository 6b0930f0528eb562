#include "sdk/data/arrow/output_buffers.h"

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
    if (best != p.buffers.size()) out = TakeAt(p, best);
  }
  out.clear();
  out.reserve(capacity);
  return out;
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
  b.clear();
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
