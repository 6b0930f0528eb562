#include "main/memory.h"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sdk/data/arrow/output_buffers.h"

// Present when tcmalloc is linked or preloaded.
extern "C" void MallocExtension_ReleaseFreeMemory(void) __attribute__((weak));

namespace vt::memory {
namespace {

// Blocks at least this large are mapped on their own and unmapped when
// freed; smaller ones, request bodies of up to 16 MiB included, are reused
// from the heap. Setting it also stops glibc from raising it after each
// large free. Mapping every block from 256 KiB kept a burst's peak a
// little lower, but each large buffer then cost its pages' faults and
// zeroing again: the burst's calls per second were about half those of
// this setting (the request budgets bound the large buffers alive at once,
// so reusing them no longer piles them up).
constexpr int kMmapThreshold = 32 << 20;
// The top of a heap is given back once this much of it is free.
constexpr int kTrimThreshold = 4 << 20;
// One arena: every freed chunk is there for the next thread's request
// (small blocks mostly come from each thread's own cache, without the
// arena's lock). Two or four arenas each held a burst's freed buffers:
// peaks of 400-530 MiB against about 300.
constexpr int kArenas = 1;

std::chrono::nanoseconds ProcessCPU() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void TuneAllocator() {
  const char* tuning = std::getenv("VT_MALLOC_TUNING");
  if (tuning != nullptr && std::strcmp(tuning, "off") == 0) return;
  if (MallocExtension_ReleaseFreeMemory != nullptr) return;  // not glibc's malloc
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  mallopt(M_ARENA_MAX, kArenas);
}

size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t FreeHeapBytes() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) return 0;
  return mallinfo2().fordblks;
}

bool ReleasePolicy::Due(bool quiet, size_t rss, size_t free_bytes) {
  rss_ = std::min(rss_, rss);
  free_ = std::min(free_, free_bytes);
  return quiet && (rss > rss_ + regrowth_ || free_bytes > free_ + regrowth_);
}

size_t ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
  } else {
    malloc_trim(0);
  }
  return ResidentBytes();
}

MemoryKeeper::MemoryKeeper() : thread_([this] { Run(); }) {}

MemoryKeeper::~MemoryKeeper() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MemoryKeeper::Run() {
  std::chrono::nanoseconds cpu = ProcessCPU();
  ReleasePolicy policy(kRegrowth, ResidentBytes(), FreeHeapBytes());
  std::unique_lock<std::mutex> l(mu_);
  while (!cv_.wait_for(l, kTick, [this] { return stop_; })) {
    data::ReleaseIdleOutputBuffers();
    const std::chrono::nanoseconds cpu_now = ProcessCPU();
    const bool quiet = cpu_now - cpu < kQuietCPU;
    cpu = cpu_now;
    // The allocator's statistics walk its free lists: asked only when quiet.
    if (policy.Due(quiet, ResidentBytes(), quiet ? FreeHeapBytes() : SIZE_MAX)) {
      const size_t rss = ReleaseFreeMemory();
      policy.Released(rss, FreeHeapBytes());
    }
  }
}

}  // namespace vt::memory
