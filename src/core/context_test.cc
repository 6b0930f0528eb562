#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/testing/bounded.h"

namespace vt {
namespace {

// Lookup compares the addresses of these objects, not their names.
const ContextKey<std::string> kUser{"user"};
const ContextKey<int> kOrg{"org"};

TEST(Context, ValuesShadowAndSurviveCancellation) {
  Context root;
  Context a = root.WithValue(kUser, std::string("alice"));
  Context b = a.WithValue(kUser, std::string("bob")).WithValue(kOrg, 2);
  auto [c, cancel] = Context::WithCancel(b);
  EXPECT_EQ(*a.Value(kUser), "alice");
  EXPECT_EQ(*c.Value(kUser), "bob");
  EXPECT_EQ(*c.Value(kOrg), 2);
  EXPECT_EQ(root.Value(kOrg), nullptr);
  cancel();
  EXPECT_EQ(*c.Value(kUser), "bob");
}

TEST(Context, CancellationFlowsDownNotUp) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent.WithValue(kOrg, 1));
  auto [other, cancel_other] = Context::WithCancel(parent);
  int fired = 0;
  auto reg = child.OnCancel([&] { ++fired; });
  cancel_child();
  // The second call finds the state already done, so the callback count stays at 1.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(other.Done());
  cancel_parent();
  EXPECT_TRUE(other.Done());
  EXPECT_TRUE(Is(other.Err(), kCanceled));
  EXPECT_TRUE(Context().Err().ok());
  // Registering on a cancelled context runs at once.
  bool now = false;
  auto reg2 = other.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);
  cancel_other();
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] =
      Context::WithDeadline(Context().WithValue(kOrg, 7), Clock::now() + std::chrono::hours(1));
  // Has no cancel state, so the child made from it registers with nobody and inherits no deadline,
  // yet the lookup of kOrg still reaches the parent's nodes.
  Context detached = Context::WithoutCancel(parent);
  auto [child, cancel_child] = Context::WithCancel(detached);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(child.Done());
  EXPECT_EQ(*child.Value(kOrg), 7);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(Context, DeadlineCancelsWaitsAndCallbacks) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(30));
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  Error err = ctx.Sleep(std::chrono::seconds(10));
  EXPECT_TRUE(Is(err, kDeadlineExceeded));
  EXPECT_TRUE(err.impl()->Timeout());
  // The timer thread may set done before it runs the callback, so Sleep can return first. The loop
  // allows about 500 ms for the callback to arrive.
  for (int i = 0; i < 100 && !fired; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fired);
  // A child cannot extend its parent's deadline.
  auto [child, cancel_child] = Context::WithTimeout(ctx, std::chrono::hours(1));
  // The parent has ended, so the child is cancelled while it is being created, despite its one
  // hour.
  EXPECT_TRUE(child.Done());
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  cancel();
  cancel_child();
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  EXPECT_TRUE(Is(ctx.Sleep(std::chrono::seconds(30)), kCanceled));
  t.join();
  EXPECT_TRUE(Context().Sleep(std::chrono::milliseconds(1)).ok());
}

TEST(Context, RegistrationResetUnregisters) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  int fired = 0;
  {
    // The handle is destroyed at the end of this block, before the cancel, and takes its callback
    // with it.
    auto reg = ctx.OnCancel([&] { ++fired; });
  }
  cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Context, ErrReportsAPassedDeadlineBeforeTheTimerFiresAndKeepsIt) {
  auto deadline = Clock::now() + std::chrono::milliseconds(5);
  auto [ctx, cancel] = Context::WithDeadline(Context(), deadline);
  std::this_thread::sleep_until(deadline);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  // A cancel that comes after the deadline does not change the answer.
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
}

TEST(Context, CancelledAndDroppedDeadlinesLeaveTheTimer) {
  const size_t before = ctxdetail::PendingDeadlines();
  {
    std::vector<std::pair<Context, CancelFunc>> held;
    for (int i = 0; i < 2000; ++i)
      held.push_back(Context::WithTimeout(Context(), std::chrono::hours(1)));
    EXPECT_GE(ctxdetail::PendingDeadlines(), before + 2000);
    for (int i = 0; i < 1000; ++i) held[i].second();  // cancelled
    EXPECT_LE(ctxdetail::PendingDeadlines(), before + 1000);
  }  // the rest dropped without a cancel
  EXPECT_LE(ctxdetail::PendingDeadlines(), before);
}

TEST(Context, ResetWaitsForACallbackRunningOnAnotherThread) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context());
    std::atomic<bool> started{false};
    auto finished = std::make_unique<std::atomic<bool>>(false);
    auto reg = ctx.OnCancel([&started, f = finished.get()] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *f = true;
    });
    std::thread t([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    reg.Reset();
    // The callback has returned: what it uses may now go.
    EXPECT_TRUE(*finished);
    finished.reset();
    t.join();
  }
  // A callback may drop its own registration without waiting on itself.
  auto [ctx, cancel] = Context::WithCancel(Context());
  Context::Registration reg;
  reg = ctx.OnCancel([&reg] { reg.Reset(); });
  cancel();
}

// Many callers whose deadlines fall on the same instant ask whether their
// context is done while holding the lock that their own cancel callbacks
// take. Asking must never run a callback, or each caller deadlocks on
// itself and the deadline timer with it.
TEST(ContextStress, EqualDeadlinesAskedUnderTheCallbacksLock) {
  vt::testing::RunBounded(std::chrono::seconds(60), [] {
    for (int round = 0; round < 30; ++round) {
      std::mutex mu;
      std::condition_variable cv;
      int woken = 0;
      constexpr int kCallers = 24;
      const auto deadline = Clock::now() + std::chrono::milliseconds(3);
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          auto [ctx, cancel] = Context::WithDeadline(Context(), deadline);
          auto reg = ctx.OnCancel([&] {
            std::lock_guard<std::mutex> l(mu);
            ++woken;
            cv.notify_all();
          });
          {
            std::unique_lock<std::mutex> l(mu);
            while (!ctx.Done()) cv.wait_until(l, deadline);
            EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
          }
          if (i % 3 == 0) cancel();  // cancels landing with the deadline
          reg.Reset();
        });
      }
      for (auto& t : callers) t.join();
    }
    // The deadline timer still fires.
    auto [late, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(5));
    std::promise<void> fired;
    auto reg = late.OnCancel([&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cancel();
  });
}

// Cancels, deadlines, registrations and resets of one context tree race
// each other: a callback never runs after its registration was reset (nor
// twice). A deadline seen from the clock before the timer fires it may
// leave a callback unrun when it is reset: its caller saw Done() itself.
TEST(ContextStress, CancelsDeadlinesAndResetsRace) {
  vt::testing::RunBounded(std::chrono::seconds(60), [] {
    for (int round = 0; round < 200; ++round) {
      auto [root, cancel_root] = Context::WithCancel(Context());
      const auto deadline = Clock::now() + std::chrono::microseconds(200);
      std::atomic<int> late{0}, kept_runs{0};
      std::vector<std::thread> ts;
      for (int i = 0; i < 8; ++i) {
        ts.emplace_back([&, i, r = root, c = cancel_root] {
          auto [ctx, cancel] = Context::WithDeadline(r, deadline);
          std::atomic<bool> reset{false};
          auto reg = ctx.OnCancel([&, keep = i % 2 == 0] {
            if (reset) ++late;
            if (keep) ++kept_runs;
          });
          if (i % 2) {
            reg.Reset();
            reset = true;
          }
          if (i == 5) c();
          if (i == 6) cancel();
          while (!ctx.Done()) std::this_thread::yield();
          reg.Reset();
          reset = true;
        });
      }
      for (auto& t : ts) t.join();
      EXPECT_EQ(late.load(), 0);
      EXPECT_LE(kept_runs.load(), 4);
      cancel_root();
    }
  });
}

}  // namespace
}  // namespace vt
