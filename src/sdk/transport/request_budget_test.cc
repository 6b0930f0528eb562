#include "sdk/transport/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/testing/bounded.h"

namespace vt::transport {
namespace {

const auto kNever = [] { return false; };

// Returns once `n` requests wait for the budget.
void AwaitWaiting(RequestBudget& budget, size_t n) {
  while (budget.Waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RequestBudgetTest, AdmitsInArrivalOrderWhileTheyFit) {
  RequestBudget budget(10);
  ASSERT_EQ(budget.Acquire(6, kNever), 6);
  std::atomic<int> admitted{0};
  std::thread b([&] {
    EXPECT_EQ(budget.Acquire(6, kNever), 6);  // does not fit beside the first
    ++admitted;
  });
  AwaitWaiting(budget, 1);
  std::thread c([&] {
    EXPECT_EQ(budget.Acquire(1, kNever), 1);  // would fit, but b is first in line
    ++admitted;
  });
  AwaitWaiting(budget, 2);
  EXPECT_EQ(admitted.load(), 0);
  budget.Release(6);
  b.join();
  c.join();  // 6 + 1 fit together
  EXPECT_EQ(admitted.load(), 2);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(RequestBudgetTest, ALargerRequestThanTheBudgetRunsAlone) {
  RequestBudget budget(10);
  ASSERT_EQ(budget.Acquire(50, kNever), 50);  // nothing else runs: admitted
  std::thread t([&] { EXPECT_EQ(budget.Acquire(1, kNever), 1); });
  AwaitWaiting(budget, 1);
  budget.Release(50);
  t.join();
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(RequestBudgetTest, AWaiterThatGivesUpLeavesTheLine) {
  RequestBudget budget(10);
  ASSERT_EQ(budget.Acquire(8, kNever), 8);
  std::atomic<bool> cancel{false};
  std::thread first([&] { EXPECT_EQ(budget.Acquire(8, [&] { return cancel.load(); }), 0); });
  AwaitWaiting(budget, 1);
  std::atomic<bool> second_in{false};
  std::thread second([&] {
    EXPECT_EQ(budget.Acquire(2, kNever), 2);  // fits, but behind the first
    second_in = true;
  });
  AwaitWaiting(budget, 2);
  EXPECT_FALSE(second_in.load());
  cancel = true;
  first.join();
  second.join();  // 8 + 2 fit once the first has left
  EXPECT_TRUE(second_in.load());
}

// Many callers whose deadlines and cancels land at one instant, together
// with the holders' releases. Each caller's check and its cancellation
// callback call into the budget, as a caller reporting the queue ahead of
// it would: the budget must not ask whether a caller is done while it holds
// its own lock. Admitted bytes stay within the budget (or one request runs
// alone), and every byte comes back.
TEST(RequestBudgetStressTest, DeadlinesCancelsAndReleasesAtOneInstant) {
  constexpr int64_t kBudget = 100;
  constexpr int kCallers = 32;
  constexpr int kRounds = 25;
  RequestBudget budget(kBudget);
  std::atomic<int64_t> held{0};
  std::atomic<int> over{0};
  std::atomic<size_t> deepest{0};  // the longest line a caller saw
  std::mt19937 rng(7);
  vt::testing::RunBounded(std::chrono::seconds(60), [&] {
    for (int round = 0; round < kRounds; ++round) {
      const Clock::time_point at = Clock::now() + std::chrono::milliseconds(20);
      std::vector<std::thread> callers;
      std::vector<CancelFunc> cancels;
      for (int i = 0; i < kCallers; ++i) {
        // Mostly small requests, some larger than the budget.
        const int64_t bytes = i % 8 == 7 ? kBudget + 20 : 1 + static_cast<int64_t>(rng() % 60);
        auto [with_deadline, release_deadline] = Context::WithDeadline(Context(), at);
        auto [ctx, cancel] = Context::WithCancel(with_deadline);
        if (i % 2 == 0) cancels.push_back(cancel);
        callers.emplace_back([&, bytes, ctx = ctx, release_deadline = release_deadline] {
          Context::Registration watch = ctx.OnCancel([&] { (void)budget.Waiting(); });
          const int64_t got = budget.Acquire(bytes, [&] {
            const size_t ahead = budget.Waiting();
            if (ahead > deepest.load()) deepest.store(ahead);
            return ctx.Done();
          });
          if (got > 0) {
            const int64_t now_held = held.fetch_add(got) + got;
            if (now_held > kBudget && now_held != got) ++over;
            std::this_thread::sleep_until(at);
            held.fetch_sub(got);
            budget.Release(got);
          }
          release_deadline();
        });
      }
      std::this_thread::sleep_until(at);
      for (auto& c : cancels) c();
      for (auto& t : callers) t.join();
      // Nothing waits and nothing is held: the whole budget is free at once.
      EXPECT_EQ(budget.Waiting(), 0u);
      const int64_t all = budget.Acquire(kBudget, [] { return true; });
      EXPECT_EQ(all, kBudget) << "round " << round;
      budget.Release(all);
      if (all != kBudget) break;
    }
  });
  EXPECT_EQ(over.load(), 0) << "admitted bytes exceeded the budget";
  EXPECT_GT(deepest.load(), 1u) << "the callers never waited together";
}

}  // namespace
}  // namespace vt::transport
