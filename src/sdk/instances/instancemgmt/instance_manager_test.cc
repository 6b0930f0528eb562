/*
 * Exercises the standard, time-to-live and toggle-choosing managers through a provider that counts
 * its builds and instances that count their disposals. Tests ask for a data source ID with a
 * settings time in milliseconds: the same pair should return the cached instance, and another time
 * should replace it. The provider keeps every instance it built alive, so raw pointers stay
 * readable after the manager and the request have let go. Expiry is driven by a fake clock, while
 * disposal delays and sweep intervals run in real time and are awaited by polling or sleeping.
 */
#include "sdk/instances/instancemgmt/instance_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/format.h"
#include "sdk/instances/instancemgmt/instance_metrics.h"

namespace vt::instancemgmt {
namespace {

using namespace std::chrono_literals;

// Disposals are counted instead of flagged, so that a second one shows up as 2. The counter is
// atomic because a disposal may run on a manager's background thread while the test reads it.
class TestInstance final : public Instance, public InstanceDisposer {
 public:
  explicit TestInstance(int64_t updated) : updated(updated) {}
  void Dispose() override { disposals.fetch_add(1); }
  const int64_t updated;
  std::atomic<int> disposals{0};
};

// Keys by data source ID; out of date when the settings time differs.
class TestProvider final : public InstanceProvider {
 public:
  Result<std::string> GetKey(const Context&, const backend::PluginContext& pc) override {
    // Rejecting absent settings here is what lets NeedsUpdate and NewInstance dereference them
    // unchecked: a manager needs the key first.
    if (!pc.DataSourceInstanceSettings)
      return Error::New("data source instance settings cannot be nil");
    return Sprintf("%d", pc.DataSourceInstanceSettings->ID);
  }
  bool NeedsUpdate(const Context&, const backend::PluginContext& pc,
                   const CachedInstance& cached) override {
    // Any difference counts, not only a later time, so going back from 20 to 10 also asks for a
    // rebuild.
    return pc.DataSourceInstanceSettings->Updated !=
           cached.PluginContext.DataSourceInstanceSettings->Updated;
  }
  Result<InstancePtr> NewInstance(const Context&, const backend::PluginContext& pc) override {
    // Counted before the failure check, so failed attempts are included.
    builds.fetch_add(1);
    std::this_thread::sleep_for(5ms);  // widen the window for racing first uses
    if (fail.load()) return Error::New("factory failed");
    auto made = std::make_shared<TestInstance>(pc.DataSourceInstanceSettings->Updated.UnixMillis());
    // Builds for different keys can run at the same time, so the shared list needs its own lock.
    std::lock_guard<std::mutex> l(mu);
    built.push_back(made);
    return InstancePtr(made);
  }
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  // Every instance built, kept alive so that tests can look at instances
  // they no longer hold.
  std::mutex mu;
  // These references do not postpone a disposal: only handles given out by a manager count as
  // holders, and the tests see disposals while this list still owns the object.
  std::vector<std::shared_ptr<TestInstance>> built;
};

backend::PluginContext PC(int64_t id, int64_t updated_ms) {
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings.emplace();
  pc.DataSourceInstanceSettings->ID = id;
  pc.DataSourceInstanceSettings->Updated = Time::FromUnixMillis(updated_ms);
  return pc;
}

// The static cast is valid because TestProvider builds nothing but TestInstance. The raw pointer
// is no holder: in Cast(*mgr->Get(...)) the temporary handle dies with the statement, leaving the
// instance free to be disposed.
TestInstance* Cast(const InstancePtr& p) { return static_cast<TestInstance*>(p.get()); }

// Waits (up to 2 s) until `done` holds.
template <class F>
bool Eventually(F done) {
  // 200 rounds of 10 ms give the 2 s limit.
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  // Asked once more, so that a condition met during the last sleep still counts.
  return done();
}

TEST(StandardManagerTest, ConcurrentFirstUseBuildsOnce) {
  auto provider = std::make_shared<TestProvider>();
  auto mgr = New(provider);
  // Sized before the threads start: each thread writes only its own element, so no lock is needed.
  std::vector<InstancePtr> got(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *mgr->Get(Context(), PC(1, 10)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider->builds.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
  // Another data source gets its own instance.
  EXPECT_NE(*mgr->Get(Context(), PC(2, 10)), got[0]);
}

TEST(StandardManagerTest, NewerSettingsRebuildAndDisposeOnceAfterDelay) {
  auto provider = std::make_shared<TestProvider>();
  auto mgr = New(provider, 200ms);
  // The gauge is shared by the whole process and other tests move it too, so only the difference
  // is checked.
  double active_before = ActiveInstancesGauge().Value();
  TestInstance* first = Cast(*mgr->Get(Context(), PC(1, 10)));
  TestInstance* second = Cast(*mgr->Get(Context(), PC(1, 20)));
  EXPECT_NE(first, second);
  // Holds only while the 200 ms delay is well above the 5 ms that the second build takes.
  EXPECT_EQ(first->disposals.load(), 0);  // not before the delay
  // A request with the old time again is out of date: another rebuild, and
  // the first instance is never handed out again.
  TestInstance* third = Cast(*mgr->Get(Context(), PC(1, 10)));
  EXPECT_NE(third, first);
  EXPECT_EQ(provider->builds.load(), 3);
  EXPECT_TRUE(
      Eventually([&] { return first->disposals.load() == 1 && second->disposals.load() == 1; }));
  EXPECT_EQ(third->disposals.load(), 0);
  // Three builds less two disposals leave one active instance.
  EXPECT_EQ(ActiveInstancesGauge().Value() - active_before, 1);
}

TEST(StandardManagerTest, FailedReplacementDisposesOldOnceAndRetries) {
  auto provider = std::make_shared<TestProvider>();
  auto mgr = New(provider, 10ms);
  TestInstance* first = Cast(*mgr->Get(Context(), PC(1, 10)));
  provider->fail = true;
  // The first failing attempt already gives up the old instance; the second finds nothing to
  // replace and must not schedule another disposal.
  EXPECT_EQ(mgr->Get(Context(), PC(1, 20)).error().Message(), "factory failed");
  EXPECT_EQ(mgr->Get(Context(), PC(1, 20)).error().Message(), "factory failed");
  provider->fail = false;
  TestInstance* next = Cast(*mgr->Get(Context(), PC(1, 20)));
  EXPECT_NE(next, first);
  EXPECT_TRUE(Eventually([&] { return first->disposals.load() == 1; }));
  // Five times the delay, which leaves room for a wrong second disposal to appear.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(first->disposals.load(), 1);
  // Fails in GetKey, before the factory is reached.
  EXPECT_EQ(mgr->Get(Context(), backend::PluginContext{}).error().Message(),
            "data source instance settings cannot be nil");
}

TEST(StandardManagerTest, ConcurrentUpdatesNeverDisposeTwice) {
  auto provider = std::make_shared<TestProvider>();
  auto mgr = New(provider, 1ms);
  std::vector<InstancePtr> seen;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The times cycle through 0, 1 and 2, shifted per thread: at i = 0, threads 0, 1 and 2 ask
        // for three different times, so they keep replacing each other's instance.
        InstancePtr p = *mgr->Get(Context(), PC(1, (t + i) % 3));
        std::lock_guard<std::mutex> l(mu);
        seen.push_back(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  mgr.reset();  // runs pending disposals
  for (const auto& p : seen) EXPECT_LE(Cast(p)->disposals.load(), 1);
}

// A replaced instance that a request still holds (a long query, say) is
// disposed only when that request lets go of it, and never before the
// delay; a pointer cast from the handle holds it too.
TEST(StandardManagerTest, DisposalWaitsForTheLastHolder) {
  auto provider = std::make_shared<TestProvider>();
  auto mgr = New(provider, 50ms);
  InstancePtr running = *mgr->Get(Context(), PC(1, 10));
  // The cast pointer shares ownership with the handle, so it counts as a holder after `running` is
  // reset.
  std::shared_ptr<InstanceDisposer> cast = std::dynamic_pointer_cast<InstanceDisposer>(running);
  TestInstance* first = Cast(running);
  TestInstance* second = Cast(*mgr->Get(Context(), PC(1, 20)));
  // Four times the delay: the disposal is due by now, and only the two pointers hold it back.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(first->disposals.load(), 0);
  running.reset();
  EXPECT_EQ(first->disposals.load(), 0);
  cast.reset();  // the delay has passed: disposed as the last holder lets go
  EXPECT_EQ(first->disposals.load(), 1);

  // Held by no one: disposed after the delay, not at once.
  ASSERT_NE(Cast(*mgr->Get(Context(), PC(1, 30))), second);
  EXPECT_EQ(second->disposals.load(), 0);
  EXPECT_TRUE(Eventually([&] { return second->disposals.load() == 1; }));
}

TEST(StandardManagerTest, HeldInstancesAreNotDisposedWhenTheManagerGoes) {
  auto provider = std::make_shared<TestProvider>();
  // With an hour's delay, a disposal seen in this test can only come from the manager's
  // destruction.
  auto mgr = New(provider, 1h);
  InstancePtr kept = *mgr->Get(Context(), PC(1, 10));
  InstancePtr replaced = *mgr->Get(Context(), PC(2, 10));
  (void)*mgr->Get(Context(), PC(2, 20));
  mgr.reset();  // pending delays end at once
  EXPECT_EQ(Cast(replaced)->disposals.load(), 0);
  // Taken before the handle is reset; the provider's list keeps the object readable afterwards.
  TestInstance* r = Cast(replaced);
  replaced.reset();
  EXPECT_EQ(r->disposals.load(), 1);
  TestInstance* k = Cast(kept);
  kept.reset();  // never replaced: instances are not disposed at exit
  EXPECT_EQ(k->disposals.load(), 0);
}

// Time starts at 0 and moves only when a test adds to `ms`, which is atomic because the sweep
// thread reads it too. Func captures this object, so the clock must be declared before the manager
// and thereby outlive it.
struct FakeClock {
  std::atomic<int64_t> ms{0};
  NowFunc Func() {
    return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

TEST(TTLManagerTest, ExpiredInstanceIsEvictedAndRebuilt) {
  auto provider = std::make_shared<TestProvider>();
  FakeClock clock;
  // The sweep interval is real time, so no sweep comes within the test and expiry is noticed by
  // Get alone.
  auto mgr = NewTTL(provider, TTLOptions{1h, 1h, clock.Func()});
  TestInstance* first = Cast(*mgr->Get(Context(), PC(1, 10)));
  clock.ms += 59 * 60 * 1000;  // each use extends the life by an hour
  EXPECT_EQ(Cast(*mgr->Get(Context(), PC(1, 10))), first);
  clock.ms += 59 * 60 * 1000;
  EXPECT_EQ(Cast(*mgr->Get(Context(), PC(1, 10))), first);
  // The uses at 0, 59 and 118 minutes moved the expiry to 60, 119 and 178; the clock now shows
  // 179.
  clock.ms += 61 * 60 * 1000;
  TestInstance* second = Cast(*mgr->Get(Context(), PC(1, 10)));
  EXPECT_NE(second, first);
  EXPECT_EQ(first->disposals.load(), 1);  // at once, not delayed
  // Newer settings replace an unexpired instance, and here too the old one is disposed without a
  // delay.
  TestInstance* third = Cast(*mgr->Get(Context(), PC(1, 20)));
  EXPECT_EQ(second->disposals.load(), 1);
  EXPECT_NE(third, second);
}

TEST(TTLManagerTest, SweepEvictsExpiredEntries) {
  auto provider = std::make_shared<TestProvider>();
  FakeClock clock;
  auto mgr = NewTTL(provider, TTLOptions{1h, 20ms, clock.Func()});
  TestInstance* first = Cast(*mgr->Get(Context(), PC(1, 10)));
  clock.ms += 2 * 3600 * 1000;
  // No request is made in between, so only the sweep can have evicted the entry.
  EXPECT_TRUE(Eventually([&] { return first->disposals.load() == 1; }));
  EXPECT_NE(Cast(*mgr->Get(Context(), PC(1, 10))), first);
  EXPECT_EQ(first->disposals.load(), 1);
}

TEST(TTLManagerTest, EvictionWaitsForTheLastHolder) {
  auto provider = std::make_shared<TestProvider>();
  FakeClock clock;
  auto mgr = NewTTL(provider, TTLOptions{1h, 1h, clock.Func()});
  InstancePtr running = *mgr->Get(Context(), PC(1, 10));
  TestInstance* first = Cast(running);
  // Evicts the first instance while `running` holds it, so its disposal is put off.
  TestInstance* second = Cast(*mgr->Get(Context(), PC(1, 20)));
  EXPECT_NE(second, first);
  EXPECT_EQ(first->disposals.load(), 0);
  // Disposal runs inside this reset on the calling thread, which is why the next check needs no
  // polling.
  running.reset();
  EXPECT_EQ(first->disposals.load(), 1);
}

TEST(TTLManagerTest, ConcurrentUseBuildsOnce) {
  auto provider = std::make_shared<TestProvider>();
  // Default options: the real clock and a life of one hour, so nothing expires during the test.
  auto mgr = NewTTL(provider);
  std::vector<std::thread> threads;
  std::vector<InstancePtr> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = *mgr->Get(Context(), PC(1, 10)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(provider->builds.load(), 1);
  for (const auto& p : got) EXPECT_EQ(p, got[0]);
}

TEST(TTLManagerTest, UseRacingTheSweepDisposesEachInstanceOnce) {
  auto provider = std::make_shared<TestProvider>();
  FakeClock clock;
  // Instances live for 10 ms of fake time, while the sweep runs about every millisecond of real
  // time.
  auto mgr = NewTTL(provider, TTLOptions{10ms, 1ms, clock.Func()});
  std::mutex mu;
  std::set<InstancePtr> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Two steps make 12 ms, more than the life of 10 ms, and four threads advance the same
        // clock.
        clock.ms += 6;  // entries expire while others use them
        InstancePtr p = *mgr->Get(Context(), PC(1 + (i + t) % 4, 10));
        std::lock_guard<std::mutex> l(mu);
        seen.insert(p);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(seen.size(), 2u);
  for (const InstancePtr& p : seen) EXPECT_LE(Cast(p)->disposals.load(), 1);
}

TEST(WrapperTest, ToggleSelectsSeparateManagers) {
  auto provider = std::make_shared<TestProvider>();
  std::atomic<int> ttl_made{0};
  auto mgr = NewWrapper(provider, New(provider), [&] {
    ttl_made++;
    return NewTTL(provider);
  });
  // Both requests have the same key and settings time, so different instances can only come from
  // separate caches.
  backend::PluginContext plain = PC(1, 10);
  backend::PluginContext toggled = PC(1, 10);
  toggled.VantrelConfig = backend::VantrelCfg(std::map<std::string, std::string>{
      {"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}});
  InstancePtr a = *mgr->Get(Context(), plain);
  InstancePtr b = *mgr->Get(Context(), toggled);
  EXPECT_NE(a, b);
  EXPECT_EQ(*mgr->Get(Context(), toggled), b);
  // The second toggled request reused the manager made for the first.
  EXPECT_EQ(ttl_made.load(), 1);
}

}  // namespace
}  // namespace vt::instancemgmt
