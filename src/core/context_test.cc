/*
 * Exercises Context through its public interface: value lookup, the direction of cancellation,
 * detaching, deadlines, sleeping and unregistering. Most tests cancel by hand on a single thread,
 * so timing plays no part in them. The two that use real time set delays of 20 or 30 ms against
 * sleeps of 30 or 10 s, which the cancel or deadline must cut short.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace vt
