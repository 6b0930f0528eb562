#include "sqlsource/sharedstore/shared_store.h"

#include <gtest/gtest.h>

#include <thread>

#include "sdk/log/log.h"
#include "sqlsource/sharedstore/testing/redis_server.h"

namespace vt::sqlsource::sharedstore {
namespace {

using testing::RedisServer;
using namespace std::chrono_literals;

class LogCapture : public log::Sink {
 public:
  void Write(std::string_view record) override {
    MutexLock l(mu_);
    text_ += record;
  }
  std::string text() {
    MutexLock l(mu_);
    return text_;
  }
  size_t Count(std::string_view what) {
    const std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  Mutex mu_;
  std::string text_;
};

SharedStore::Options FastOptions() {
  SharedStore::Options o;
  o.open_for = 200ms;
  o.lease = 300ms;
  o.renew_every = 100ms;
  o.want = 300ms;
  o.handover = 1000ms;
  return o;
}

std::unique_ptr<SharedStore> StoreFor(const RedisServer& server,
                                      SharedStore::Options o = FastOptions()) {
  return std::make_unique<SharedStore>(*ParseStoreURL(server.URL()), o);
}

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()) << "redis-server"; }
  RedisServer server_;
};

TEST_F(SharedStoreTest, JoinGivesOneLeaderWaitersAndThenThePublishedAnswer) {
  auto a = StoreFor(server_), b = StoreFor(server_);
  const StoreKeys keys = KeysFor("q1");
  auto lead = a->Join(keys, "ta", false);
  ASSERT_TRUE(lead.ok()) << lead.error().Message();
  EXPECT_EQ(lead->kind, SharedStore::Step::Kind::kLeader);
  auto wait = b->Join(keys, "tb", true);
  ASSERT_TRUE(wait.ok());
  EXPECT_EQ(wait->kind, SharedStore::Step::Kind::kWait);
  // The waiter is counted until it leaves; renewal keeps the lease only
  // for its holder.
  auto r = a->Renew(keys, "ta");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->renewed);
  EXPECT_EQ(r->wanted, 1);
  EXPECT_FALSE(b->Renew(keys, "tb")->renewed);
  EXPECT_FALSE(b->Release(keys, "tb"));  // not the holder: the lease stays
  EXPECT_EQ(b->Join(keys, "tc", false)->kind, SharedStore::Step::Kind::kWait);
  EXPECT_FALSE(b->Leave(keys, "tb"));
  EXPECT_FALSE(b->Leave(keys, "tc"));
  EXPECT_EQ(a->Renew(keys, "ta")->wanted, 0);

  ASSERT_FALSE(a->Publish(keys, "ta", "answer bytes", 1000ms));
  auto got = b->Join(keys, "tb", true);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->kind, SharedStore::Step::Kind::kAnswer);
  EXPECT_EQ(got->answer, "answer bytes");
  EXPECT_EQ(**b->Get(keys.answer), "answer bytes");
  // A newcomer that does not look for answers runs anew, and the answer of
  // the earlier run goes, so its waiters never see it.
  EXPECT_EQ(b->Join(keys, "td", false)->kind, SharedStore::Step::Kind::kLeader);
  EXPECT_FALSE(b->Get(keys.answer)->has_value());
}

TEST_F(SharedStoreTest, ALapsedLeaseIsTakenOverAndExpiredWaitersAreNotCounted) {
  auto a = StoreFor(server_);
  const StoreKeys keys = KeysFor("q2");
  ASSERT_EQ(a->Join(keys, "dead", false)->kind, SharedStore::Step::Kind::kLeader);
  ASSERT_EQ(a->Join(keys, "w", true)->kind, SharedStore::Step::Kind::kWait);
  std::this_thread::sleep_for(400ms);  // lease and interest both lapse
  auto r = a->Renew(keys, "dead");
  EXPECT_FALSE(r->renewed);
  EXPECT_EQ(r->wanted, 0);
  EXPECT_EQ(a->Join(keys, "w", true)->kind, SharedStore::Step::Kind::kLeader);
}

TEST_F(SharedStoreTest, ABreakerSkipsAnUnreachableStoreAndLogsEachChangeOnce) {
  auto capture = std::make_shared<LogCapture>();
  auto previous = log::SetSink(capture);
  auto store = StoreFor(server_);
  ASSERT_TRUE(store->Get("k").ok());
  server_.Stop();
  // Three failures open the breaker; then operations are skipped without
  // a round trip until the probe time.
  for (int i = 0; i < 3; ++i) {
    auto r = store->Get("k");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error(), ErrStoreSkipped);
  }
  EXPECT_FALSE(store->Available());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(store->Get("k").error(), ErrStoreSkipped);
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(store->Get("k").ok());  // the probe fails: skipped again
  EXPECT_EQ(store->Get("k").error(), ErrStoreSkipped);
  ASSERT_FALSE(server_.Start());
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(store->Get("k").ok());
  EXPECT_TRUE(store->Available());
  log::SetSink(previous);
  EXPECT_EQ(capture->Count("Shared result store reached"), 1u);
  EXPECT_EQ(capture->Count("Shared result store unavailable"), 1u);
  EXPECT_EQ(capture->Count("Shared result store available again"), 1u);
}

// A restart closes the idle connections; the first operation after it
// finds the server again instead of failing on a dead connection.
TEST_F(SharedStoreTest, ARestartedServerIsFoundAtTheNextOperation) {
  auto store = StoreFor(server_);
  ASSERT_FALSE(store->Set("k", "v", 10000ms));
  server_.Stop();
  ASSERT_FALSE(server_.Start());
  auto r = store->Get("k");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->has_value());  // a fresh server, persistence off
}

TEST_F(SharedStoreTest, PasswordsAuthenticateAndNeverShow) {
  RedisServer locked({"--requirepass", "hunter2-secret"});
  ASSERT_FALSE(locked.Start());
  auto capture = std::make_shared<LogCapture>();
  auto previous = log::SetSink(capture);
  StoreURL good = *ParseStoreURL(locked.URL());
  good.password = "hunter2-secret";
  SharedStore ok(good, FastOptions());
  EXPECT_TRUE(ok.Set("k", "v", 1000ms) == nullptr);
  EXPECT_EQ(**ok.Get("k"), "v");
  StoreURL bad = good;
  bad.password = "hunter2-wrong";
  SharedStore refused(bad, FastOptions());
  for (int i = 0; i < 4; ++i) {
    auto r = refused.Get("k");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
  }
  log::SetSink(previous);
  EXPECT_EQ(capture->text().find("hunter2"), std::string::npos);
  EXPECT_NE(capture->text().find("unavailable"), std::string::npos);
}

TEST_F(SharedStoreTest, RefusedWritesAndAPausedServerFailFast) {
  auto store = StoreFor(server_);
  const StoreKeys keys = KeysFor("q3");
  ASSERT_TRUE(store->Join(keys, "t", false).ok());
  RedisClient admin(*ParseStoreURL(server_.URL()), {});
  struct Case {
    const char* what;
    std::vector<std::string_view> set, reset;
  };
  const Case kCases[] = {
      {"out of memory", {"CONFIG", "SET", "maxmemory", "1"}, {"CONFIG", "SET", "maxmemory", "0"}},
      {"read-only replica", {"REPLICAOF", "127.0.0.1", "9"}, {"REPLICAOF", "NO", "ONE"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(admin.Command(c.set).ok());
    auto r = store->Join(KeysFor(c.what), "t", false);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(store->Publish(keys, "t", "x", 1000ms) != nullptr);
    ASSERT_TRUE(admin.Command(c.reset).ok());
    EXPECT_TRUE(store->Join(KeysFor(c.what), "t2", false).ok());
  }
  // A server that stops answering: each operation ends at the I/O timeout
  // (tens of milliseconds), not when the server comes back.
  server_.Pause();
  const auto start = Clock::now();
  EXPECT_FALSE(store->Get(keys.answer).ok());
  const auto took = Clock::now() - start;
  server_.Resume();
  EXPECT_LT(took, 2s);  // a hang would last until Resume
}

}  // namespace
}  // namespace vt::sqlsource::sharedstore
