#include "sqlsource/sharedstore/shared_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/error_source.h"
#include "sdk/data/field.h"
#include "sqlsource/flights.h"
#include "sqlsource/sharedstore/testing/redis_server.h"

namespace vt::sqlsource::sharedstore {
namespace {

using testing::RedisServer;
using namespace std::chrono_literals;

SharedStore::Options FastOptions() {
  SharedStore::Options o;
  o.open_for = 200ms;
  o.lease = 300ms;
  o.renew_every = 100ms;
  o.want = 300ms;
  o.handover = 2000ms;
  return o;
}

data::Frames Rows(int64_t n) {
  auto f = std::make_shared<data::Frame>("rows");
  f->ref_id = "A";
  f->AddField(data::NewField<int64_t>("n", std::nullopt, {n}));
  return {f};
}

int64_t FirstValue(const FlightOutcome& out) {
  if (out.frames.empty() || out.frames[0]->fields.empty()) return -1;
  return std::get<int64_t>(out.frames[0]->field(0).At(0));
}

// A statement that counts its runs and cancellations, answers after
// `takes` (or never, when zero) unless cancelled first.
struct Statement {
  std::atomic<int> runs{0};
  std::atomic<int> cancelled{0};
  Clock::duration takes = 200ms;

  FlightRun Run() {
    return [this](const Context& ctx) -> FlightOutcome {
      ++runs;
      Error err =
          takes == Clock::duration::zero() ? ctx.Sleep(std::chrono::hours(1)) : ctx.Sleep(takes);
      if (err) {
        ++cancelled;
        return {{}, err};
      }
      return {Rows(42), nullptr};
    };
  }
};

// One plugin process: its own connections to the store and its own
// in-process single-flight.
struct Process {
  explicit Process(const RedisServer& server, SharedStore::Options o = FastOptions())
      : store(*ParseStoreURL(server.URL()), o) {}
  FlightOutcome Query(const Context& ctx, const StoreKeys& keys, Statement& st,
                      bool check_answer = false) {
    auto out = flights.Do(ctx, keys.answer, [this, keys, &st, check_answer](const Context& c) {
      auto o = SharedDo(c, store, keys, check_answer, 2000ms, st.Run());
      return QueryFlights::Outcome{std::move(o.frames), o.err};
    });
    return {std::move(out.frames), out.err};
  }
  SharedStore store;
  QueryFlights flights;
};

bool Eventually(const std::function<bool()>& cond, Clock::duration within = 5s) {
  const auto end = Clock::now() + within;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

class SharedFlightTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.Start()); }
  RedisServer server_;
};

TEST_F(SharedFlightTest, TwoProcessesShareOneStatementAndItsError) {
  Process p1(server_), p2(server_);
  Statement st;
  const StoreKeys keys = KeysFor("shared");
  auto first =
      std::async(std::launch::async, [&] { return p1.Query(Context::Background(), keys, st); });
  ASSERT_TRUE(Eventually([&] { return st.runs.load() == 1; }));
  auto second = p2.Query(Context::Background(), keys, st);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(FirstValue(second), 42);
  EXPECT_EQ(FirstValue(first.get()), 42);
  EXPECT_EQ(st.runs.load(), 1);

  // An error is handed over with its text and source.
  const StoreKeys failing = KeysFor("failing");
  std::atomic<int> runs{0};
  FlightRun fail = [&](const Context& ctx) -> FlightOutcome {
    ++runs;
    (void)ctx.Sleep(200ms);
    return {{}, DownstreamError(Error::New("relation does not exist"))};
  };
  auto a = std::async(std::launch::async, [&] {
    return SharedDo(Context::Background(), p1.store, failing, false, 2000ms, fail);
  });
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  FlightOutcome b = SharedDo(Context::Background(), p2.store, failing, false, 2000ms, fail);
  ASSERT_TRUE(b.err);
  EXPECT_EQ(b.err.Message(), "relation does not exist");
  EXPECT_TRUE(IsDownstreamError(b.err));
  EXPECT_TRUE(a.get().err);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(SharedFlightTest, AWaiterTakesOverALeaseItsHolderNoLongerRenews) {
  Process p2(server_);
  Statement st;
  st.takes = 10ms;
  const StoreKeys keys = KeysFor("crashed");
  // A runner that took the lease and went away (no renewals, no answer).
  ASSERT_EQ(p2.store.Join(keys, "crashed-runner", false)->kind, SharedStore::Step::Kind::kLeader);
  FlightStats stats;
  FlightOutcome out =
      SharedDo(Context::Background(), p2.store, keys, false, 2000ms, st.Run(), &stats);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(FirstValue(out), 42);
  EXPECT_TRUE(stats.waited);
  EXPECT_TRUE(stats.took_over);
  EXPECT_EQ(st.runs.load(), 1);
}

TEST_F(SharedFlightTest, TheRunnerGoesOnWhileAnotherProcessWantsTheAnswer) {
  Process p1(server_), p2(server_);
  Statement st;
  st.takes = 600ms;
  const StoreKeys keys = KeysFor("wanted elsewhere");
  // The runner's only caller leaves after 100 ms; the other process waits.
  auto [c1, cancel1] = Context::WithTimeout(Context::Background(), 100ms);
  auto first = std::async(std::launch::async, [&, c = c1] { return p1.Query(c, keys, st); });
  ASSERT_TRUE(Eventually([&] { return st.runs.load() == 1; }));
  FlightOutcome second = p2.Query(Context::Background(), keys, st);
  EXPECT_TRUE(first.get().err);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(FirstValue(second), 42);
  EXPECT_EQ(st.runs.load(), 1);
  EXPECT_EQ(st.cancelled.load(), 0);
  cancel1();
}

TEST_F(SharedFlightTest, StoreFailuresRunTheQueryHere) {
  Statement st;
  st.takes = 10ms;
  {
    // Unreachable from the start.
    Process p(server_);
    server_.Stop();
    EXPECT_EQ(FirstValue(p.Query(Context::Background(), KeysFor("down"), st)), 42);
    ASSERT_FALSE(server_.Start());
  }
  {
    // Gone while waiting for another process's runner.
    Process p(server_);
    ASSERT_EQ(p.store.Join(KeysFor("gone"), "other", false)->kind,
              SharedStore::Step::Kind::kLeader);
    auto out = std::async(std::launch::async,
                          [&] { return p.Query(Context::Background(), KeysFor("gone"), st); });
    std::this_thread::sleep_for(50ms);
    server_.Stop();
    EXPECT_EQ(FirstValue(out.get()), 42);
    ASSERT_FALSE(server_.Start());
  }
  {
    // Too large to hand over: the waiter runs its own.
    SharedStore::Options small = FastOptions();
    small.max_entry_bytes = 16;
    Process p1(server_, small), p2(server_, small);
    Statement big;
    const StoreKeys keys = KeysFor("big");
    auto first =
        std::async(std::launch::async, [&] { return p1.Query(Context::Background(), keys, big); });
    ASSERT_TRUE(Eventually([&] { return big.runs.load() == 1; }));
    EXPECT_EQ(FirstValue(p2.Query(Context::Background(), keys, big)), 42);
    EXPECT_EQ(FirstValue(first.get()), 42);
    EXPECT_EQ(big.runs.load(), 2);
  }
  EXPECT_EQ(st.runs.load(), 2);
}

// Many callers on two processes whose deadlines, or cancels, land at the
// same instant while the statement runs: every caller leaves at its own
// end, and once nobody anywhere wants the answer the statement is
// cancelled, exactly once.
TEST_F(SharedFlightTest, StressManyDeadlinesAndCancelsAtOnce) {
  constexpr int kCallers = 24;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Process p1(server_), p2(server_);
    Statement st;
    st.takes = Clock::duration::zero();  // runs until cancelled
    const StoreKeys keys = KeysFor("stress " + std::to_string(round));
    const Clock::time_point end = Clock::now() + 300ms;
    std::vector<CancelFunc> cancels;
    std::vector<std::future<FlightOutcome>> calls;
    for (int i = 0; i < 2 * kCallers; ++i) {
      Process& p = i % 2 == 0 ? p1 : p2;
      Context ctx;
      if ((i / 2) % 2 == 0) {
        CancelFunc cancel;
        std::tie(ctx, cancel) = Context::WithDeadline(Context::Background(), end);
        cancels.push_back(cancel);
      } else {
        CancelFunc cancel;
        std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
        cancels.push_back(cancel);
        // Cancelled at the deadline's instant, from a thread of its own.
        calls.push_back(std::async(std::launch::async, [end, cancel] {
          std::this_thread::sleep_until(end);
          cancel();
          return FlightOutcome{};
        }));
      }
      calls.push_back(
          std::async(std::launch::async, [&p, ctx, &keys, &st] { return p.Query(ctx, keys, st); }));
    }
    for (auto& c : calls) (void)c.get();
    const auto all_left = Clock::now();
    EXPECT_LT(all_left - end, 2s);
    // Nobody wants the answer: the runner's next renewal cancels it.
    EXPECT_TRUE(Eventually([&] { return st.cancelled.load() == 1; }));
    EXPECT_EQ(st.runs.load(), 1);
    EXPECT_TRUE(
        Eventually([&] { return p1.flights.InFlight() == 0 && p2.flights.InFlight() == 0; }));
    for (auto& c : cancels) c();
    // The lease was given up: a newcomer leads at once.
    EXPECT_EQ(p1.store.Join(keys, "newcomer", false)->kind, SharedStore::Step::Kind::kLeader);
  }
}

}  // namespace
}  // namespace vt::sqlsource::sharedstore
