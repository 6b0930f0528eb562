#include "sdk/data/arrow/output_buffers.h"

#include <gtest/gtest.h>

#include <tuple>

namespace vt::data {
namespace {

// The pool is process-wide; each step below states what it holds.
TEST(OutputBuffersTest, RecyclesLargeBuffersWithinItsLimits) {
  constexpr size_t kMiB = size_t{1} << 20;
  // Small buffers are never kept.
  std::string small = TakeOutputBuffer(1000);
  const char* small_at = small.data();
  GiveBackOutputBuffer(std::move(small));
  std::string again = TakeOutputBuffer(kMinPooledBytes);
  EXPECT_NE(again.data(), small_at);

  // A large one comes back for a request it can hold, with the length and
  // bytes it was given back with (the encoder overwrites them)...
  std::string big = TakeOutputBuffer(8 * kMiB);
  EXPECT_TRUE(big.empty());
  big.assign(100, 'x');
  const char* big_at = big.data();
  GiveBackOutputBuffer(std::move(big));
  std::string reused = TakeOutputBuffer(4 * kMiB);
  EXPECT_EQ(reused.data(), big_at);
  EXPECT_EQ(reused, std::string(100, 'x'));
  EXPECT_GE(reused.capacity(), 8 * kMiB);
  // ...but not for one it cannot.
  GiveBackOutputBuffer(std::move(reused));
  std::string larger = TakeOutputBuffer(16 * kMiB);
  EXPECT_NE(larger.data(), big_at);

  // Beyond the byte limit a buffer is freed, not kept.
  std::string huge = TakeOutputBuffer(kMaxPooledBytes + kMiB);
  const char* huge_at = huge.data();
  GiveBackOutputBuffer(std::move(huge));
  std::string after = TakeOutputBuffer(kMaxPooledBytes);
  EXPECT_NE(after.data(), huge_at);

  // At most kMaxPooled are kept; the smallest fitting one is handed out.
  GiveBackOutputBuffer(std::move(larger));  // 16 MiB, with the 8 MiB one
  std::string two = TakeOutputBuffer(2 * kMiB);
  EXPECT_EQ(two.data(), big_at);
  std::string three = TakeOutputBuffer(2 * kMiB);
  std::string four = TakeOutputBuffer(2 * kMiB);
  EXPECT_NE(four.data(), big_at);
  GiveBackOutputBuffer(std::move(two));
  GiveBackOutputBuffer(std::move(three));
  GiveBackOutputBuffer(std::move(four));
  size_t reclaimed = 0;
  std::string a = TakeOutputBuffer(kMinPooledBytes), b = TakeOutputBuffer(kMinPooledBytes),
              c = TakeOutputBuffer(kMinPooledBytes);
  for (const std::string* s : {&a, &b, &c}) reclaimed += s->capacity() >= 8 * kMiB ? 1 : 0;
  EXPECT_LE(reclaimed, kMaxPooled);
}

// Writing through a recycled buffer needs its length, not its room: the
// shortest one long enough for the preferred length, else the longest one
// long enough at all.
TEST(OutputBuffersTest, RecycledBuffersAreTakenByLength) {
  constexpr size_t kMiB = size_t{1} << 20;
  using std::chrono::steady_clock;
  ReleaseIdleOutputBuffers(steady_clock::now() + std::chrono::hours(1));
  std::string a = TakeOutputBuffer(16 * kMiB), b = TakeOutputBuffer(8 * kMiB);
  a.assign(2 * kMiB, 'x');
  b.assign(6 * kMiB, 'x');
  const char* roomy = a.data();
  const char* longer = b.data();
  GiveBackOutputBuffer(std::move(a));
  GiveBackOutputBuffer(std::move(b));
  EXPECT_TRUE(TakeRecycledOutputBuffer(7 * kMiB, 7 * kMiB).empty());
  for (auto [min, preferred, want] :
       {std::tuple{kMiB, kMiB, roomy}, std::tuple{kMiB, 3 * kMiB, longer},
        std::tuple{kMiB, 9 * kMiB, longer}}) {
    std::string b = TakeRecycledOutputBuffer(min, preferred);
    EXPECT_EQ(b.data(), want) << min << " " << preferred;
    GiveBackOutputBuffer(std::move(b));
  }
  EXPECT_EQ(TakeRecycledOutputBuffer(3 * kMiB, 9 * kMiB).size(), 6 * kMiB);
  EXPECT_EQ(TakeRecycledOutputBuffer(kMiB, kMiB).size(), 2 * kMiB);
  EXPECT_TRUE(TakeRecycledOutputBuffer(0, 0).empty());
}

// A burst's buffers do not outlive it: the pool frees what nobody took for
// kOutputBufferIdle.
TEST(OutputBuffersTest, IdleBuffersAreFreed) {
  using std::chrono::steady_clock;
  ReleaseIdleOutputBuffers(steady_clock::now() + std::chrono::hours(1));
  ASSERT_EQ(PooledOutputBufferBytes(), 0u);
  GiveBackOutputBuffer(TakeOutputBuffer(4 * kMinPooledBytes));
  const size_t held = PooledOutputBufferBytes();
  EXPECT_GE(held, 4 * kMinPooledBytes);
  const steady_clock::time_point now = steady_clock::now();
  EXPECT_EQ(ReleaseIdleOutputBuffers(now), 0u);
  EXPECT_EQ(ReleaseIdleOutputBuffers(now + kOutputBufferIdle / 2), 0u);
  EXPECT_EQ(ReleaseIdleOutputBuffers(now + kOutputBufferIdle), held);
  EXPECT_EQ(PooledOutputBufferBytes(), 0u);
}

}  // namespace
}  // namespace vt::data
