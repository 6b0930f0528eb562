// Keeps the plugin's memory small after a burst of requests.
//
// A burst of large dashboards leaves most of its memory freed but still
// mapped: glibc keeps freed chunks in per-thread arenas and raises its mmap
// threshold after each large free, so later large buffers come from the
// arenas and stay there; the output buffer pool keeps its buffers. The
// plugin runs beside the host, often under a container memory limit, so
// it gives that memory back:
//
//   - TuneAllocator (at the start of main) fixes glibc's thresholds: blocks
//     larger than any request the plugin accepts are mapped on their own
//     and unmapped when freed, the others reused from one arena, and the
//     top of the heap is trimmed. (The request budgets of the transport
//     bound the large buffers alive at once.)
//   - A MemoryKeeper thread wakes every second: it releases the output
//     buffers nobody took for a while, and once the process is quiet
//     (little CPU used over the last second) and has grown, or holds more
//     free heap, since the last release, it hands the allocator's free
//     pages back to the system. The second rule gives back memory freed
//     while the process is quiet: an instance disposed of seconds after it
//     was replaced, the output buffers released when idle, the last large
//     request ending after the rest of the burst.
//
// When another allocator (tcmalloc) is linked or preloaded, the glibc
// settings have no effect and the keeper asks that allocator to release
// its free memory instead.
//
// Thread-safety: TuneAllocator runs before other threads start; a keeper
// is created and destroyed by one thread.
#ifndef VT_MAIN_MEMORY_H_
#define VT_MAIN_MEMORY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vt::memory {

// Applies the allocator settings unless the environment variable
// VT_MALLOC_TUNING is "off" (then glibc's own defaults and GLIBC_TUNABLES
// apply, e.g. to compare them).
void TuneAllocator();

// Returns the allocator's free pages to the system (glibc: of every arena,
// not only the tops of the heaps). Returns the RSS afterwards.
size_t ReleaseFreeMemory();

// The resident set size of this process in bytes (0 when unknown).
size_t ResidentBytes();

// Free bytes the allocator holds in its heaps (0 when unknown, e.g. under
// another allocator): freed memory that stays resident until released.
size_t FreeHeapBytes();

// When the keeper releases: fed one sample a second, it says whether to
// release now. A release is due in a quiet second when the RSS has grown,
// or the allocator's free bytes have, by more than `regrowth` since the
// last release (or since the start).
//
// Thread-safety: one thread uses an object.
class ReleasePolicy {
 public:
  ReleasePolicy(size_t regrowth, size_t rss, size_t free_bytes)
      : regrowth_(regrowth), rss_(rss), free_(free_bytes) {}
  bool Due(bool quiet, size_t rss, size_t free_bytes);
  // The figures right after a release.
  void Released(size_t rss, size_t free_bytes) {
    rss_ = rss;
    free_ = free_bytes;
  }

 private:
  const size_t regrowth_;
  size_t rss_;   // lowest RSS since the last release
  size_t free_;  // lowest free heap bytes since the last release
};

class MemoryKeeper {
 public:
  static constexpr std::chrono::seconds kTick{1};
  // A second in which the process used less CPU than this is quiet.
  static constexpr std::chrono::milliseconds kQuietCPU{50};
  // Growth of the RSS or of the free heap since the last release that
  // makes a quiet second release again.
  static constexpr size_t kRegrowth = size_t{4} << 20;

  MemoryKeeper();
  ~MemoryKeeper();  // stops the thread
  MemoryKeeper(const MemoryKeeper&) = delete;
  MemoryKeeper& operator=(const MemoryKeeper&) = delete;

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vt::memory

#endif  // VT_MAIN_MEMORY_H_
