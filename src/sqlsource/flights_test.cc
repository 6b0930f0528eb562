#include "sqlsource/flights.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/error_source.h"
#include "core/testing/bounded.h"
#include "sqlsource/errors.h"
#include "sqlsource/result_cache.h"

namespace vt::sqlsource {
namespace {

using Outcome = QueryFlights::Outcome;

// Builds one non-null int64 field, so the size estimate of the cache grows by 17 bytes per row and
// the row count alone sets how large an entry is.
std::shared_ptr<data::Frame> NumberFrame(size_t rows) {
  auto f = std::make_shared<data::Frame>("A");
  f->AddField(data::NewField("n", std::nullopt, std::vector<int64_t>(rows, 7)));
  return f;
}

// An execution that runs until released or cancelled.
struct Gate {
  std::atomic<int> runs{0};
  std::atomic<int> cancelled{0};
  std::atomic<bool> open{false};
  // The closure keeps a pointer to this gate, so the gate must outlive the execution. Tests whose
  // callers all leave early wait for `cancelled` before they return, since that increment is the
  // last use of the gate.
  QueryFlights::Execution Run() {
    return [this](const Context& c) -> Outcome {
      ++runs;
      while (!open && !c.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // Checked again after the loop, so a cancelled execution reports its context error even when
      // the gate has been opened too.
      if (c.Done()) {
        ++cancelled;
        return {{}, c.Err()};
      }
      return {{NumberFrame(3)}, nullptr};
    };
  }
};

// Polls up to 5000 times with 1 ms sleeps, at least five seconds before it fails. The condition is
// evaluated once more at the end, so it must stay true once reached. A failed assertion leaves
// this helper only, not the calling test.
void WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(cond());
}

TEST(QueryFlightsTest, CallersShareOneExecutionAndDetachAlone) {
  QueryFlights flights;
  Gate gate;
  auto [ctx_a, cancel_a] = Context::WithCancel(Context());
  Outcome a, b;
  // Both flags start with the opposite of the expected value, so the checks below show that the
  // call wrote them.
  bool a_joined = true, b_joined = false;
  std::thread ta([&, c = ctx_a] { a = flights.Do(c, "k", gate.Run(), &a_joined); });
  // The first caller must have started the execution before the second thread exists, or either of
  // them could become the one that runs it.
  WaitFor([&] { return gate.runs == 1; });
  std::thread tb([&] { b = flights.Do(Context(), "k", gate.Run(), &b_joined); });
  // Without this wait the first caller could leave while it is still alone, which would cancel the
  // execution.
  WaitFor([&] { return flights.Callers("k") == 2; });
  // The first caller leaves: it alone gets its cancellation, the other
  // caller keeps the execution alive.
  cancel_a();
  // Joining while the gate is still closed shows that a detached caller returns without waiting
  // for the execution.
  ta.join();
  EXPECT_TRUE(Is(a.err, kCanceled));
  EXPECT_EQ(gate.cancelled, 0);
  gate.open = true;
  tb.join();
  EXPECT_FALSE(a_joined);
  EXPECT_TRUE(b_joined);
  ASSERT_FALSE(b.err) << b.err.Message();
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0]->Rows(), 3u);
  // The second caller passed its own function, which was never invoked.
  EXPECT_EQ(gate.runs, 1);
  // A finished execution is not kept: the next caller runs again.
  EXPECT_EQ(flights.InFlight(), 0u);
  Outcome c = flights.Do(Context(), "k", gate.Run());
  EXPECT_FALSE(c.err);
  EXPECT_EQ(gate.runs, 2);
}

TEST(QueryFlightsTest, LastCallerLeavingCancelsTheExecution) {
  QueryFlights flights;
  Gate gate;
  auto [ctx_a, cancel_a] = Context::WithCancel(Context());
  auto [ctx_b, cancel_b] = Context::WithCancel(Context());
  Outcome a, b;
  std::thread ta([&, c = ctx_a] { a = flights.Do(c, "k", gate.Run()); });
  WaitFor([&] { return gate.runs == 1; });
  std::thread tb([&, c = ctx_b] { b = flights.Do(c, "k", gate.Run()); });
  WaitFor([&] { return flights.Callers("k") == 2; });
  cancel_a();
  ta.join();
  EXPECT_EQ(gate.cancelled, 0);  // the other caller still waits for it
  cancel_b();
  tb.join();
  EXPECT_TRUE(Is(a.err, kCanceled));
  EXPECT_TRUE(Is(b.err, kCanceled));
  // The callers return before the execution has noticed the cancellation, so its end has to be
  // polled for.
  WaitFor([&] { return gate.cancelled == 1; });
  WaitFor([&] { return flights.InFlight() == 0; });
  EXPECT_EQ(gate.runs, 1);
}

TEST(QueryFlightsTest, ADeadlineDetachesLikeACancel) {
  QueryFlights flights;
  Gate gate;
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(50));
  // The gate stays closed, so only the 50 ms deadline can end this call. As the sole caller
  // leaves, the execution is cancelled too.
  Outcome out = flights.Do(ctx, "k", gate.Run());
  EXPECT_TRUE(Is(out.err, kDeadlineExceeded));
  WaitFor([&] { return gate.cancelled == 1; });
  cancel();
}

// Viewers opening one dashboard together: many callers of one slow query
// whose deadlines fall on the same instant, some cancelled at that instant
// too. Every caller leaves by its deadline, the execution is cancelled once
// the last has left, and the process's deadlines still fire afterwards.
TEST(QueryFlightsStress, EqualDeadlinesAndCancelsLandTogether) {
  vt::testing::RunBounded(std::chrono::seconds(120), [] {
    for (int round = 0; round < 25; ++round) {
      QueryFlights flights;
      Gate gate;
      constexpr int kCallers = 24;
      const auto deadline = Clock::now() + std::chrono::milliseconds(20);
      std::vector<Outcome> outs(kCallers);
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          auto [ctx, cancel] = Context::WithDeadline(Context(), deadline);
          std::thread canceller;
          if (i % 4 == 0) canceller = vt::testing::CancelAt(deadline, cancel);
          outs[i] = flights.Do(ctx, "k", gate.Run());
          if (canceller.joinable()) canceller.join();
        });
      }
      for (auto& t : callers) t.join();
      // Each caller left by its deadline (or cancel), with its own error.
      EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(5));
      for (const Outcome& o : outs) {
        EXPECT_TRUE(Is(o.err, kDeadlineExceeded) || Is(o.err, kCanceled)) << o.err.Message();
      }
      WaitFor([&] { return gate.cancelled == gate.runs.load(); });
      WaitFor([&] { return flights.InFlight() == 0; });
    }
    auto [late, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(5));
    std::promise<void> fired;
    auto reg = late.OnCancel([&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    cancel();
  });
}

TEST(QueryFlightsTest, DifferentKeysRunApartAndFaultsBecomeErrors) {
  QueryFlights flights;
  Gate gate;
  // Opened in advance, so each call below finishes without a second thread.
  gate.open = true;
  EXPECT_FALSE(flights.Do(Context(), "k1", gate.Run()).err);
  EXPECT_FALSE(flights.Do(Context(), "k2", gate.Run()).err);
  EXPECT_EQ(gate.runs, 2);
  // An exception thrown by the execution comes back as an error value with a prefix and is
  // attributed to the plugin.
  Outcome out = flights.Do(Context(), "k3", [](const Context&) -> Outcome {
    throw std::runtime_error("index out of range");
  });
  EXPECT_EQ(out.err.Message(), "query execution panic: index out of range");
  EXPECT_EQ(ErrorSource(out.err), "plugin");
  // Length-prefixed parts: moving a boundary changes the key.
  EXPECT_NE(FlightKey({"a", "bc"}), FlightKey({"ab", "c"}));
  EXPECT_NE(FlightKey({"x", ""}), FlightKey({"x"}));
}

TEST(ResultCacheTest, ExpiryByteBoundAndLeastRecentlyUsed) {
  const size_t one = FramesBytes({NumberFrame(10)}) + 2;  // with a two-byte key
  // The spare half entry still leaves too little for a fifth. A quarter of the bound is about 1.1
  // entries, so one entry passes the size limit for a single answer.
  ResultCache cache(one * 4 + one / 2);                   // room for four entries
  const Clock::time_point t0 = Clock::now();
  const auto ttl = std::chrono::seconds(60);
  for (const char* k : {"k1", "k2", "k3", "k4"}) {
    EXPECT_EQ(cache.Put(k, {NumberFrame(10)}, ttl, t0), 0u);
  }
  EXPECT_EQ(cache.Len(), 4u);
  ASSERT_TRUE(cache.Get("k1", t0).has_value());  // k2 is now the least recently used
  // Five entries exceed the room of four and a half and none has expired at t0, so exactly one is
  // evicted from the tail.
  EXPECT_EQ(cache.Put("k5", {NumberFrame(10)}, ttl, t0), 1u);
  EXPECT_FALSE(cache.Get("k2", t0).has_value());
  EXPECT_TRUE(cache.Get("k1", t0).has_value());
  EXPECT_LE(cache.Bytes(), one * 4 + one / 2);
  // Entries end with their time to live.
  EXPECT_FALSE(cache.Get("k1", t0 + ttl).has_value());
  // An answer larger than a quarter of the bound is not kept.
  EXPECT_EQ(cache.Put("big", {NumberFrame(1000)}, ttl, t0), 0u);
  EXPECT_FALSE(cache.Get("big", t0).has_value());
  // A smaller bound evicts at the next store.
  cache.SetMaxBytes(one * 2);
  // The three entries left exceed the new bound of two, so this store evicts whether or not k6
  // itself is small enough to be kept.
  cache.Put("k6", {NumberFrame(1)}, ttl, t0);
  EXPECT_LE(cache.Bytes(), one * 2);
}

TEST(ResultCacheTest, TimeToLiveSetting) {
  // Absent, null and zero settings switch the cache off. Signs, values over 24 hours, unreadable
  // text and non-text values are errors. The upper-case row shows that the key is matched without
  // regard to case, and its 1h30m gives 3600 + 1800 = 5400 seconds.
  struct Case {
    const char* json;
    long long seconds;  // -1: error
  } cases[] = {
      {"", 0},
      {"{}", 0},
      {R"({"resultCacheTTL":""})", 0},
      {R"({"resultCacheTTL":"0"})", 0},
      {R"({"resultCacheTTL":null})", 0},
      {R"({"resultCacheTTL":"60s"})", 60},
      {R"({"resultCacheTTL":"5m"})", 300},
      {R"({"RESULTCACHETTL":"1h30m"})", 5400},
      {R"({"resultCacheTTL":"-5m"})", -1},
      {R"({"resultCacheTTL":"0s"})", 0},
      {R"({"resultCacheTTL":"soon"})", -1},
      {R"({"resultCacheTTL":"48h"})", -1},
      {R"({"resultCacheTTL":60})", -1},
  };
  for (const Case& c : cases) {
    auto ttl = ResultCacheTTLFromJSONData(c.json);
    if (c.seconds < 0) {
      ASSERT_FALSE(ttl.ok()) << c.json;
      EXPECT_NE(ttl.error().Message().find("resultCacheTTL"), std::string::npos) << c.json;
    } else {
      ASSERT_TRUE(ttl.ok()) << c.json << ": " << ttl.error().Message();
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*ttl).count(), c.seconds)
          << c.json;
    }
  }
}

}  // namespace
}  // namespace vt::sqlsource
