#include "main/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace vt::memory {
namespace {

constexpr size_t MiB = size_t{1} << 20;

// One second's sample and whether it releases.
struct Second {
  bool quiet;
  size_t rss_mib;
  size_t free_mib;
  bool release;
  // After a release: the figures it left.
  size_t rss_after_mib = 0;
  size_t free_after_mib = 0;
};

TEST(ReleasePolicyTest, ReleasesInAQuietSecondAfterGrowthOrFrees) {
  struct Case {
    const char* name;
    std::vector<Second> seconds;
  };
  const Case cases[] = {
      {"growth is released once the process is quiet",
       {{false, 300, 0, false}, {false, 310, 5, false}, {true, 310, 200, true, 60, 200}}},
      {"growth under the threshold is kept", {{true, 33, 2, false}, {true, 33, 3, false}}},
      {// The burst's memory was released while a disposed instance still held
       // its share; the instance goes five seconds later, in a quiet second.
       "memory freed after a release, while quiet, is released",
       {{true, 700, 10, true, 690, 10},
        {true, 690, 10, false},
        {true, 690, 600, true, 90, 600},
        {true, 90, 600, false}}},
      {"free memory that is reused and freed again is not released twice",
       {{true, 400, 300, true, 100, 300},
        {false, 300, 100, false},
        {true, 300, 300, true, 100, 300}}},
      {"nothing is released while busy", {{false, 500, 400, false}, {false, 500, 450, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleasePolicy policy(4 * MiB, 30 * MiB, 1 * MiB);
    int i = 0;
    for (const Second& s : c.seconds) {
      SCOPED_TRACE(i++);
      EXPECT_EQ(policy.Due(s.quiet, s.rss_mib * MiB, s.free_mib * MiB), s.release);
      if (s.release) policy.Released(s.rss_after_mib * MiB, s.free_after_mib * MiB);
    }
  }
}

// AddressSanitizer and ThreadSanitizer replace the C library's allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif
#else
constexpr bool kSanitizerAllocator = false;
#endif

// The heap's free bytes grow when a large block is freed (and the
// statistics are those of the allocator the process runs on).
TEST(FreeHeapBytesTest, GrowsWhenABlockIsFreed) {
  if (std::getenv("LD_PRELOAD") != nullptr) GTEST_SKIP() << "another allocator is preloaded";
  if (kSanitizerAllocator) GTEST_SKIP() << "a sanitizer's allocator keeps no glibc heap statistics";
  TuneAllocator();
  // Each freed block lies between blocks still in use, so that it stays
  // in the heap (the top of the heap is given back at once).
  std::vector<char*> blocks, kept;
  for (int i = 0; i < 8; ++i) {
    blocks.push_back(new char[4 * MiB]);
    kept.push_back(new char[MiB]);
  }
  const size_t before = FreeHeapBytes();
  for (char* b : blocks) delete[] b;
  EXPECT_GE(FreeHeapBytes(), before + 28 * MiB);
  for (char* b : kept) delete[] b;
}

}  // namespace
}  // namespace vt::memory
