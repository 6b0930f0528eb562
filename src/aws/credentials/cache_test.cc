// The credentials cache: one refresh for all callers, bounded waits, what a
// provider throws, a provider that never answers, keys that arrive stale,
// and the stress of many callers whose deadlines and cancels land at once.
#include "aws/credentials/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/panic.h"
#include "core/testing/bounded.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/options.h"
#include "sdk/log/log.h"

namespace vt::aws {
namespace {

using vt::testing::RunBounded;

using namespace std::chrono_literals;

// A gate a provider blocks on, ignoring its context, until the test opens
// it; counts the calls inside.
struct Gate {
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Pass() {
    ++inside;
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return open; });
    }
    --inside;
  }
  // Waits (bounded) until no call is inside.
  bool Drained() {
    for (int i = 0; i < 1000 && inside.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    return inside.load() == 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> inside{0};
};

// Waits (bounded) until `pred` holds.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

CredentialValue Keys(std::string id, std::optional<SystemTime> expires) {
  return CredentialValue{{std::move(id), "S", "T"}, "test", expires};
}

// A provider that counts calls and takes 50 ms to answer.
class SlowProvider : public CredentialsProvider {
 public:
  Result<CredentialValue> Retrieve(const Context&) override {
    int n = ++calls;
    std::this_thread::sleep_for(50ms);
    CredentialValue v{{"AK" + std::to_string(n), "S", "T"}, "test", expires};
    return v;
  }
  std::atomic<int> calls{0};
  std::optional<SystemTime> expires;
};

TEST(CredentialsCacheTest, OneRefreshForAllCallers) {
  auto slow = std::make_shared<SlowProvider>();
  SystemTime now = SystemTime(std::chrono::hours(1000));
  std::atomic<int64_t> offset_s{0};
  slow->expires = now + 10min;
  CredentialsCacheOptions opts;
  opts.now = [&] { return now + std::chrono::seconds(offset_s.load()); };
  CredentialsCache cache(slow, opts);

  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (cache.Retrieve(Context::Background()).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(slow->calls.load(), 1);

  // Inside the refresh window: the first caller refreshes, the others keep
  // the valid keys without waiting.
  offset_s = 6 * 60;
  slow->expires = now + 60min;  // the refreshed keys last longer
  threads.clear();
  std::atomic<int> old_keys{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto v = cache.Retrieve(Context::Background());
      if (v.ok() && v->keys.access_key_id == "AK1") ++old_keys;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(slow->calls.load(), 2);
  EXPECT_GE(old_keys.load(), 1);
  EXPECT_EQ(cache.Retrieve(Context::Background())->keys.access_key_id, "AK2");
}

TEST(CredentialsCacheTest, FailedRefreshAndCancelledWaiter) {
  std::atomic<int> calls{0};
  auto failing = std::make_shared<FuncProvider>([&](const Context&) -> Result<CredentialValue> {
    ++calls;
    std::this_thread::sleep_for(100ms);
    return Error::New("source unavailable");
  });
  CredentialsCache cache(failing);
  std::thread first([&] { EXPECT_FALSE(cache.Retrieve(Context::Background()).ok()); });
  std::this_thread::sleep_for(20ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  auto r = cache.Retrieve(ctx);  // waits for the refresh in flight, gives up at its deadline
  cancel();
  first.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  EXPECT_EQ(calls.load(), 1);
}

// A caller that gives up (its deadline, or a cancel) never fails the
// refresh for the others: the refresh runs on a context of its own, which
// also carries none of the caller's per-request HTTP middlewares.
TEST(CredentialsCacheTest, RefreshOutlivesTheCallerThatStartedIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> saw_request_middlewares{false};
  auto slow = std::make_shared<FuncProvider>([&](const Context& ctx) -> Result<CredentialValue> {
    ++calls;
    if (!httpclient::ContextualMiddlewareFromContext(ctx).empty()) saw_request_middlewares = true;
    if (Error e = ctx.Sleep(300ms)) return Errorf("failed to assume role r: %w", e);
    return CredentialValue{{"AK", "S", "T"}, "test", std::nullopt};
  });
  CredentialsCache cache(slow);
  auto recorder = httpclient::NamedMiddlewareFunc(
      "recorder", [](const httpclient::Options&, std::shared_ptr<httpclient::RoundTripper> next) {
        return next;
      });
  Context request = httpclient::WithContextualMiddleware(Context::Background(), {recorder});
  auto [short_ctx, cancel_short] = Context::WithTimeout(request, 50ms);
  auto [long_ctx, cancel_long] = Context::WithTimeout(Context::Background(), 10s);
  Result<CredentialValue> patient = Error::New("not run");
  std::thread other([&, c = long_ctx] {
    std::this_thread::sleep_for(20ms);
    patient = cache.Retrieve(c);
  });
  auto impatient = cache.Retrieve(short_ctx);  // starts the refresh, then gives up
  other.join();
  cancel_short();
  cancel_long();
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(Is(impatient.error(), kDeadlineExceeded));
  ASSERT_TRUE(patient.ok()) << patient.error().Message();
  EXPECT_EQ(patient->keys.access_key_id, "AK");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(saw_request_middlewares.load());

  // A cancelled caller likewise returns its own error at once.
  cache.Invalidate();
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto r = cache.Retrieve(cancelled);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_TRUE(cache.Retrieve(Context::Background()).ok());
}

// Keys that live shorter than twice the refresh window are refreshed at
// half-life, once per lifetime, not on every call; replaced keys are freed.
TEST(CredentialsCacheTest, ShortLivedKeysAndFreedSnapshots) {
  struct Case {
    std::chrono::seconds lifetime, before_refresh, refreshed_at;
  } cases[] = {
      {200s, 99s, 100s},      // shorter than the window: half-life
      {3600s, 3299s, 3300s},  // the window: 300 s before expiry
  };
  for (const Case& c : cases) {
    std::atomic<int64_t> offset_s{0};
    const SystemTime t0 = SystemTime(std::chrono::hours(1000));
    CredentialsCacheOptions opts;
    opts.now = [&] { return t0 + std::chrono::seconds(offset_s.load()); };
    std::atomic<int> calls{0};
    auto provider = std::make_shared<FuncProvider>([&](const Context&) -> Result<CredentialValue> {
      ++calls;
      return CredentialValue{{"AK", "S", "T"}, "test", opts.now() + c.lifetime};
    });
    CredentialsCache cache(provider, opts);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.Retrieve(Context::Background()).ok());
    EXPECT_EQ(calls.load(), 1) << c.lifetime.count();
    offset_s = c.before_refresh.count();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.Retrieve(Context::Background()).ok());
    EXPECT_EQ(calls.load(), 1) << c.lifetime.count();
    offset_s = c.refreshed_at.count();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cache.Retrieve(Context::Background()).ok());
    EXPECT_EQ(calls.load(), 2) << c.lifetime.count();
  }

  const int64_t before = CredentialsCache::LiveSnapshots();
  {
    auto fixed = std::make_shared<FuncProvider>([](const Context&) -> Result<CredentialValue> {
      return CredentialValue{{"AK", "S", "T"}, "test", std::nullopt};
    });
    CredentialsCache cache(fixed);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for (int i = 0; i < 100; ++i) {
          cache.Invalidate();
          ASSERT_TRUE(cache.Retrieve(Context::Background()).ok());
        }
      });
    }
    for (auto& t : readers) t.join();
    // The reader threads have ended; the cache holds its current keys and
    // this thread none.
    EXPECT_EQ(CredentialsCache::LiveSnapshots() - before, 1);
  }
  EXPECT_EQ(CredentialsCache::LiveSnapshots() - before, 0);
}

// Whatever a provider throws fails that refresh with an error, and only
// that refresh: the process goes on and the next call refreshes again.
TEST(CredentialsCacheTest, WhatAProviderThrowsBecomesTheRefreshsError) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* message;  // the start of the error's text
  } cases[] = {
      {"panic", [] { PanicF("index %d out of range", 3); },
       "failed to refresh cached credentials: the provider panicked: index 3 "
       "out of range"},
      {"out of memory", [] { throw std::bad_alloc(); },
       "failed to refresh cached credentials: out of memory"},
      {"failed Result::value()",
       [] {
         Result<int> r = Error::New("no keys");
         (void)r.value();
       },
       "failed to refresh cached credentials: the provider threw: "},
      {"not an exception", [] { throw 42; },
       "failed to refresh cached credentials: the provider threw"},
  };
  for (const Case& c : cases) {
    std::atomic<int> calls{0};
    auto provider = std::make_shared<FuncProvider>([&](const Context&) -> Result<CredentialValue> {
      if (++calls == 1) c.raise();
      return Keys("AK", std::nullopt);
    });
    CredentialsCache cache(provider);
    auto r = cache.Retrieve(Context::Background());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().Message();
    auto again = cache.Retrieve(Context::Background());
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_EQ(calls.load(), 2) << c.name;
  }
}

// A provider that ignores its context never holds a waiter past the
// refresh limit, even one without a deadline: it gets the old keys while
// they are valid, else a timeout error. At most two such refreshes run at
// once; what they return late is dropped.
TEST(CredentialsCacheTest, WaitsEndAtTheRefreshLimit) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> calls{0};
  std::atomic<int64_t> offset_s{0};
  CredentialsCacheOptions opts;
  opts.refresh_timeout = 100ms;
  opts.now = [&] { return SystemTime(std::chrono::hours(1000)) + std::chrono::seconds(offset_s); };
  auto provider = std::make_shared<FuncProvider>(
      [gate, &calls, &opts](const Context&) -> Result<CredentialValue> {
        int n = ++calls;
        if (n == 2 || n == 3) gate->Pass();  // ignores the context
        return Keys("AK" + std::to_string(n), opts.now() + 10min);
      });
  auto cache = std::make_unique<CredentialsCache>(provider, opts);
  ASSERT_EQ(cache->Retrieve(Context::Background())->keys.access_key_id, "AK1");

  // Inside the refresh window: the caller that refreshes keeps the old keys.
  offset_s = 6 * 60;
  RunBounded(
      10s,
      [&] {
        auto r = cache->Retrieve(Context::Background());
        ASSERT_TRUE(r.ok()) << r.error().Message();
        EXPECT_EQ(r->keys.access_key_id, "AK1");
      },
      [&] { gate->Open(); });

  // Expired: a timeout error; with two refreshes still running, a third
  // caller gets the same error at once and starts none.
  offset_s = 11 * 60;
  for (int i = 0; i < 2; ++i) {
    RunBounded(
        10s,
        [&] {
          auto r = cache->Retrieve(Context::Background());
          ASSERT_FALSE(r.ok());
          EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
          EXPECT_EQ(r.error().Message(),
                    "failed to refresh cached credentials: no answer within "
                    "100ms: context "
                    "deadline exceeded");
        },
        [&] { gate->Open(); });
  }
  EXPECT_EQ(calls.load(), 3);

  gate->Open();
  ASSERT_TRUE(gate->Drained());
  // Once the late refreshes have ended, a new one serves fresh keys; theirs
  // (AK2, AK3) were dropped.
  Result<CredentialValue> r = Error::New("not run");
  EXPECT_TRUE(Eventually([&] {
    r = cache->Retrieve(Context::Background());
    return r.ok();
  }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->keys.access_key_id, "AK4");
}

// Destroying the cache never waits for a refresh whose provider does not
// answer; the refresh ends later on its own, without touching what died
// with the cache (its clock here).
TEST(CredentialsCacheTest, DestroyingWithAStuckProviderReturnsAtOnce) {
  const int64_t before = CredentialsCache::LiveSnapshots();
  auto gate = std::make_shared<Gate>();
  auto provider = std::make_shared<FuncProvider>([gate](const Context&) -> Result<CredentialValue> {
    gate->Pass();
    return Keys("AK", std::nullopt);
  });
  auto clock = std::make_unique<SystemTime>(std::chrono::hours(1000));
  CredentialsCacheOptions opts;
  opts.now = [c = clock.get()] { return *c; };
  auto cache = std::make_unique<CredentialsCache>(provider, opts);
  // On a thread of its own, which leaves no snapshot in this thread's slots.
  std::thread([&] {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
    EXPECT_TRUE(Is(cache->Retrieve(ctx).error(), kDeadlineExceeded));
    cancel();
  }).join();
  ASSERT_TRUE(Eventually([&] { return gate->inside.load() == 1; }));
  RunBounded(
      10s, [&] { cache.reset(); }, [&] { gate->Open(); });
  clock.reset();  // ASan sees a late reading of the dead cache's clock
  gate->Open();
  ASSERT_TRUE(gate->Drained());
  EXPECT_TRUE(Eventually([&] { return CredentialsCache::LiveSnapshots() == before; }));
}

// Collects the records that carry a message.
class RecordCounter : public log::Sink {
 public:
  explicit RecordCounter(std::string needle) : needle_(std::move(needle)) {}
  void Write(std::string_view record) override {
    if (record.find(needle_) != std::string_view::npos) ++count;
  }
  std::atomic<int> count{0};

 private:
  std::string needle_;
};

// Keys that arrive expired (a clock that is off) or due for refresh at
// once are used, and fetched again after a back-off that doubles up to its
// cap, not on every call; one warning per run of such answers.
TEST(CredentialsCacheTest, StaleKeysAreRefreshedWithBackoff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds expires_in;
  } cases[] = {
      {"expired a minute ago", -60000ms},
      {"due for refresh at once", 500ms},  // half-life 250 ms, below the floor
  };
  for (const Case& c : cases) {
    auto counter = std::make_shared<RecordCounter>("credentials were expired or about to expire");
    auto previous = log::SetSink(counter);
    std::atomic<int64_t> offset_ms{0};
    const SystemTime t0 = SystemTime(std::chrono::hours(1000));
    CredentialsCacheOptions opts;
    opts.stale_backoff_floor = 1s;
    opts.stale_backoff_cap = 4s;
    opts.now = [&] { return t0 + std::chrono::milliseconds(offset_ms); };
    std::atomic<int> calls{0};
    std::atomic<bool> stale{true};
    auto provider = std::make_shared<FuncProvider>([&](const Context&) -> Result<CredentialValue> {
      ++calls;
      return Keys("AK", opts.now() + (stale ? c.expires_in : std::chrono::milliseconds(1h)));
    });
    CredentialsCache cache(provider, opts);
    auto calls_at = [&](int64_t at_ms) {
      offset_ms = at_ms;
      for (int i = 0; i < 20; ++i) {
        auto r = cache.Retrieve(Context::Background());
        EXPECT_TRUE(r.ok()) << c.name << " at " << at_ms;
      }
      return calls.load();
    };
    // Back-offs of 1 s, 2 s, 4 s, then 4 s (the cap).
    struct Step {
      int64_t at_ms;
      int calls;
    } steps[] = {{0, 1},    {999, 1},  {1000, 2},  {2999, 2},  {3000, 3},
                 {6999, 3}, {7000, 4}, {10999, 4}, {11000, 5}, {14999, 5}};
    for (const Step& s : steps)
      EXPECT_EQ(calls_at(s.at_ms), s.calls) << c.name << " at " << s.at_ms;
    // Good keys end the run; the next stale ones start again at the floor
    // and warn again.
    stale = false;
    EXPECT_EQ(calls_at(15000), 6) << c.name;
    stale = true;
    cache.Invalidate();
    EXPECT_EQ(calls_at(15000), 7) << c.name;
    EXPECT_EQ(calls_at(15999), 7) << c.name;
    EXPECT_EQ(calls_at(16000), 8) << c.name;
    EXPECT_TRUE(Eventually([&] { return counter->count.load() >= 2; })) << c.name;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(counter->count.load(), 2) << c.name;
    log::SetSink(previous);
  }
}

// What the provider of one stress round does.
enum class Mode { kSlow, kThrows, kIgnoresContext, kExpiredKeys };

class StressProvider : public CredentialsProvider {
 public:
  StressProvider(Mode mode, std::shared_ptr<Gate> gate) : mode_(mode), gate_(std::move(gate)) {}
  Result<CredentialValue> Retrieve(const Context& ctx) override {
    const int n = ++calls;
    switch (mode_) {
      case Mode::kSlow:
        if (Error e = ctx.Sleep(30ms)) return Errorf("failed to assume role r: %w", e);
        return Keys("AK", std::chrono::system_clock::now() + 1h);
      case Mode::kThrows:
        std::this_thread::sleep_for(5ms);
        if (n % 3 == 0) throw std::bad_alloc();
        if (n % 3 == 1) PanicF("provider bug %d", n);
        throw std::runtime_error("provider failure");
      case Mode::kIgnoresContext:
        gate_->Pass();
        return Keys("AK", std::nullopt);
      case Mode::kExpiredKeys:
        std::this_thread::sleep_for(5ms);
        return Keys("AK", std::chrono::system_clock::now() - 1min);
    }
    return Error::New("unreachable");
  }
  std::atomic<int> calls{0};

 private:
  const Mode mode_;
  std::shared_ptr<Gate> gate_;
};

// The errors a caller of the stress round may see: its own context's, a
// refresh that failed, threw or timed out.
bool Expected(const Error& e) {
  const std::string m = e.Message();
  return Is(e, kDeadlineExceeded) || Is(e, kCanceled) ||
         m.rfind("failed to refresh cached credentials: ", 0) == 0;
}

// Many callers whose deadlines and cancels land at the same instant, some
// of them with a cancel callback that uses the cache (as a request's own
// clean-up may), hit a cache whose provider is slow, throws, ignores its
// context or returns expired keys. Every call ends within the refresh
// limit or its own deadline, the cache is destroyed while refreshes are
// still stuck, and expired keys are fetched once, not once per caller.
TEST(CredentialsCacheTest, StressDeadlinesAndCancelsLandingTogether) {
  constexpr int kRounds = 24;
  constexpr int kCallers = 24;
  const Mode modes[] = {Mode::kSlow, Mode::kThrows, Mode::kIgnoresContext, Mode::kExpiredKeys};
  auto warnings = std::make_shared<RecordCounter>("credentials were expired or about to expire");
  auto previous = log::SetSink(warnings);
  for (int round = 0; round < kRounds; ++round) {
    const Mode mode = modes[round % 4];
    auto gate = std::make_shared<Gate>();
    auto provider = std::make_shared<StressProvider>(mode, gate);
    CredentialsCacheOptions opts;
    opts.refresh_timeout = 60ms;
    auto cache = std::make_unique<CredentialsCache>(provider, opts);
    // Lets a cancel callback that fires late (on the deadline thread) find
    // the cache gone instead of freed.
    std::mutex cache_mu;
    bool cache_alive = true;
    std::atomic<int> failures{0};
    RunBounded(
        20s,
        [&] {
          const Clock::time_point start = Clock::now() + 20ms;
          const Clock::time_point deadline = start + 40ms;
          auto cancelled_pair = Context::WithCancel(Context::Background());
          const Context cancelled = cancelled_pair.first;
          cancelled_pair.second();
          std::vector<CancelFunc> cancels;
          std::vector<Context> contexts;
          for (int i = 0; i < kCallers; ++i) {
            if (i % 6 == 5) {
              contexts.push_back(Context::Background());
              continue;
            }
            auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
            contexts.push_back(ctx);
            cancels.push_back(cancel);
          }
          std::vector<std::thread> threads;
          for (int i = 0; i < kCallers; ++i) {
            threads.emplace_back([&, i] {
              const Context& ctx = contexts[i];
              // A clean-up that takes the cache's lock: it must never run
              // where the cache holds it. Invalidating would refetch the
              // expired keys, so that round only reads, with a context
              // that never waits.
              Context::Registration cleanup = ctx.OnCancel([&] {
                std::lock_guard<std::mutex> l(cache_mu);
                if (!cache_alive) return;
                if (mode == Mode::kExpiredKeys) {
                  (void)cache->Retrieve(cancelled);
                } else {
                  cache->Invalidate();
                }
              });
              std::this_thread::sleep_until(start + std::chrono::microseconds(i % 3));
              for (int call = 0; call < 3; ++call) {
                auto r = cache->Retrieve(ctx);
                if (r.ok() ? r->keys.access_key_id != "AK" : !Expected(r.error())) {
                  ++failures;
                  ADD_FAILURE() << (r.ok() ? r->keys.access_key_id : r.error().Message());
                }
                if (call == 1) std::this_thread::sleep_until(deadline);
              }
            });
          }
          std::thread canceller([&] {
            std::this_thread::sleep_until(deadline);
            for (size_t k = 0; k < cancels.size(); k += 2) cancels[k]();
          });
          for (auto& t : threads) t.join();
          canceller.join();
          for (auto& c : cancels) c();
          // Destroyed while a refresh may still be stuck in the provider.
          {
            std::lock_guard<std::mutex> l(cache_mu);
            cache_alive = false;
          }
          cache.reset();
        },
        [&] { gate->Open(); });
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    if (mode == Mode::kExpiredKeys) {
      EXPECT_LE(provider->calls.load(), 2) << "round " << round;
    }
    if (mode == Mode::kIgnoresContext) {
      EXPECT_LE(provider->calls.load(), 2) << "round " << round;  // two stuck threads at most
    }
    gate->Open();
    ASSERT_TRUE(gate->Drained()) << "round " << round;
  }
  // One warning in each round of expired keys.
  EXPECT_TRUE(Eventually([&] { return warnings->count.load() >= kRounds / 4; }));
  EXPECT_EQ(warnings->count.load(), kRounds / 4);
  log::SetSink(previous);
}

}  // namespace
}  // namespace vt::aws
