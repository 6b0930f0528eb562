// Many waits whose deadlines and cancels land at the same instant: every
// wait ends, none is left behind, and every statement whose query ended
// early is cancelled exactly once, on a context of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/wait.h"

namespace vt::sqlapi {
namespace {

using namespace std::chrono_literals;

// How the statement behind a wait answers its status calls.
enum class Mode {
  kBlocking,   // the call is held until its context ends (a long HTTP exchange)
  kRunning,    // answers "running" at once: client-side polling
  kThrottled,  // always throttled
  kEndsThen,   // finished from the shared instant on
};
constexpr Mode kModes[] = {Mode::kBlocking, Mode::kRunning, Mode::kThrottled, Mode::kEndsThen};

class ConcurrentDB final : public AsyncDB {
 public:
  std::map<std::string, Mode> modes;  // written before the waits start
  Clock::time_point instant;

  Result<std::string> StartQuery(const Context&, std::string_view, const sqlutil::Args&) override {
    return Error::New("unused");
  }
  Result<FoundQuery> GetQueryID(const Context&, std::string_view, const sqlutil::Args&) override {
    return FoundQuery{};
  }
  Result<sqlapi::QueryStatus> QueryStatus(const Context& ctx, const std::string& id) override {
    switch (modes.at(id)) {
      case Mode::kBlocking:
        if (Error err = ctx.Sleep(60s)) return Wrap(err, "error getting query query status");
        return QueryStatus::kRunning;
      case Mode::kRunning:
        return QueryStatus::kRunning;
      case Mode::kThrottled:
        return ThrottledCall(Error::New("error getting query query status: Rate exceeded"));
      case Mode::kEndsThen:
        return Clock::now() >= instant ? QueryStatus::kFinished : QueryStatus::kRunning;
    }
    return QueryStatus::kUnknown;
  }
  Error CancelQuery(const Context& ctx, const std::string& id) override {
    std::lock_guard<std::mutex> l(mu_);
    ++cancels_[id];
    if (ctx.Done()) dead_cancel_ctx_ = true;
    return nullptr;
  }
  Result<std::unique_ptr<sqlutil::Rows>> GetRows(const Context&, const std::string&) override {
    return Error::New("unused");
  }
  Error Ping(const Context&) override { return nullptr; }
  Error Begin() override { return nullptr; }
  Error Prepare(std::string_view) override { return nullptr; }
  Error Close() override { return nullptr; }

  int Cancels(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = cancels_.find(id);
    return it == cancels_.end() ? 0 : it->second;
  }
  bool DeadCancelContext() {
    std::lock_guard<std::mutex> l(mu_);
    return dead_cancel_ctx_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> cancels_;
  bool dead_cancel_ctx_ = false;
};

TEST(WaitOnQueryIDStressTest, DeadlinesAndCancelsLandingAtOnce) {
  constexpr int kRounds = 12;
  constexpr int kWaiters = 48;
  for (int round = 0; round < kRounds; ++round) {
    ConcurrentDB db;
    db.instant = Clock::now() + 30ms;
    std::vector<std::string> ids;
    for (int i = 0; i < kWaiters; ++i) {
      ids.push_back("r" + std::to_string(round) + "-" + std::to_string(i));
      db.modes[ids.back()] = kModes[i % std::size(kModes)];
    }
    // Every second wait is cancelled at the instant its deadline passes;
    // the others simply run out of time then. Half of them share one
    // parent, whose cancel ends them all at once.
    // Not a structured binding: lambdas below capture it.
    std::pair<Context, CancelFunc> parent_pair = Context::WithCancel(Context());
    const Context& parent = parent_pair.first;
    const CancelFunc& cancel_parent = parent_pair.second;
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (int i = 0; i < kWaiters; ++i) {
      ctxs.push_back(Context::WithDeadline(i < kWaiters / 2 ? parent : Context(), db.instant));
    }
    std::vector<std::future<Error>> waits;
    for (int i = 0; i < kWaiters; ++i) {
      waits.push_back(std::async(std::launch::async,
                                 [&, i] { return WaitOnQueryID(ctxs[i].first, ids[i], db); }));
    }
    std::thread canceller([&] {
      std::this_thread::sleep_until(db.instant);
      cancel_parent();
      for (int i = 1; i < kWaiters; i += 2) ctxs[i].second();
    });
    for (int i = 0; i < kWaiters; ++i) {
      // A hang fails the test instead of stalling it.
      ASSERT_EQ(waits[i].wait_for(20s), std::future_status::ready) << ids[i];
      Error err = waits[i].get();
      const Mode mode = db.modes.at(ids[i]);
      if (mode == Mode::kEndsThen && !err) {
        EXPECT_EQ(db.Cancels(ids[i]), 0) << ids[i];  // finished: nothing to cancel
        continue;
      }
      EXPECT_TRUE(Is(err, kCanceled) || Is(err, kDeadlineExceeded))
          << ids[i] << ": " << err.Message();
      EXPECT_EQ(db.Cancels(ids[i]), 1) << ids[i];
    }
    canceller.join();
    for (auto& c : ctxs) c.second();
    cancel_parent();
    EXPECT_FALSE(db.DeadCancelContext()) << "a cancel went out on an ended context";
  }
}

}  // namespace
}  // namespace vt::sqlapi
