#include "sdk/transport/request_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace vt::transport
