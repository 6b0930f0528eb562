#include "sdk/data/arrow/output_buffers.h"

#include <mutex>
#include <utility>
#include <vector>

namespace vt::data {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<std::string> buffers;  // guarded by mu
  size_t bytes = 0;                  // their capacities; guarded by mu
};

Pool& ThePool() {
  static auto* pool = new Pool();  // never destroyed: used from gRPC threads until exit
  return *pool;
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
      if (p.buffers[i].capacity() >= capacity &&
          (best == p.buffers.size() || p.buffers[i].capacity() < p.buffers[best].capacity())) {
        best = i;
      }
    }
    if (best != p.buffers.size()) {
      out = std::move(p.buffers[best]);
      p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(best));
      p.bytes -= out.capacity();
    }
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
      if (p.buffers[i].capacity() < p.buffers[smallest].capacity()) smallest = i;
    }
    if (p.buffers[smallest].capacity() > cap) return;  // the pool keeps its larger ones
    p.bytes -= p.buffers[smallest].capacity();
    p.buffers.erase(p.buffers.begin() + static_cast<std::ptrdiff_t>(smallest));
  }
  b.clear();
  p.bytes += cap;
  p.buffers.push_back(std::move(b));
}

}  // namespace vt::data
