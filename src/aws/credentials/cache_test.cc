// The credentials cache: one refresh for all callers, waiters that give up,
// short-lived keys and freed snapshots.
#include "aws/credentials/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/options.h"

namespace vt::aws {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace vt::aws
