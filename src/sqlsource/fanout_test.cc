#include "sqlsource/fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"

namespace vt::sqlsource {
namespace {

std::vector<backend::DataQuery> Queries(size_t n) {
  std::vector<backend::DataQuery> qs(n);
  for (size_t i = 0; i < n; ++i) qs[i].RefID = "q" + std::to_string(i);
  return qs;
}

// Counts the tasks running at once; Enter blocks until `want` tasks have
// been inside together (once reached, it no longer blocks), so a runner
// that ran fewer at once than `want` leaves `reached` false.
class Gauge {
 public:
  explicit Gauge(int want) : want_(want) {}
  void Enter() {
    std::unique_lock<std::mutex> l(mu_);
    max_ = std::max(max_, ++inside_);
    if (inside_ >= want_) reached_ = true;
    cv_.notify_all();
    // A guard against a hang when the runner is wrong, not a measure.
    cv_.wait_for(l, std::chrono::seconds(60), [this] { return reached_; });
  }
  void Leave() {
    std::lock_guard<std::mutex> l(mu_);
    --inside_;
  }
  int max() {
    std::lock_guard<std::mutex> l(mu_);
    return max_;
  }
  bool reached() {
    std::lock_guard<std::mutex> l(mu_);
    return reached_;
  }

 private:
  const int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int max_ = 0;
  bool reached_ = false;
};

// Every query is answered under its own RefID, and the queries run at once
// up to the bound and never beyond it.
TEST(FanOutTest, AnswersEveryQueryAndRunsUpToTheBoundAtOnce) {
  struct Case {
    size_t queries;
    size_t bound;
    int at_once;  // the tasks that must run together
  };
  const Case cases[] = {
      {2000, kMaxConcurrentQueries, static_cast<int>(kMaxConcurrentQueries)},
      {100, 4, 4},
      {5, kMaxConcurrentQueries, 5},  // fewer queries than the bound: all at once
      {7, 1, 1},
      {3, 0, 1},  // a bound of 0 is taken as 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queries << " queries, bound " << c.bound);
    const std::vector<backend::DataQuery> qs = Queries(c.queries);
    Response response(backend::NewQueryDataResponse());
    Gauge gauge(c.at_once);
    std::atomic<size_t> runs{0};
    RunPerQuery(
        Context(), qs, response,
        [&](const backend::DataQuery& q) {
          gauge.Enter();
          ++runs;
          backend::DataResponse dr;
          dr.Status = static_cast<int>(&q - qs.data());
          gauge.Leave();
          return dr;
        },
        c.bound);
    EXPECT_TRUE(gauge.reached());
    EXPECT_EQ(gauge.max(), c.at_once);
    EXPECT_EQ(runs.load(), c.queries);
    const auto& got = response.response()->Responses;
    ASSERT_EQ(got.size(), c.queries);
    for (size_t i = 0; i < c.queries; ++i) {
      auto it = got.find(qs[i].RefID);
      ASSERT_NE(it, got.end()) << qs[i].RefID;
      EXPECT_EQ(it->second.Status, static_cast<int>(i));
    }
  }
}

// A fault in one task is that query's answer; the worker that ran it goes
// on with the next queries.
TEST(FanOutTest, AFaultAnswersItsQueryAndTheWorkerGoesOn) {
  const std::vector<backend::DataQuery> qs = Queries(50);
  Response response(backend::NewQueryDataResponse());
  RunPerQuery(
      Context(), qs, response,
      [](const backend::DataQuery& q) {
        if (q.RefID == "q3" || q.RefID == "q4") throw std::runtime_error("boom");
        return backend::DataResponse{};
      },
      2);
  const auto& got = response.response()->Responses;
  ASSERT_EQ(got.size(), 50u);
  for (const auto& [ref, dr] : got) {
    const bool faulty = ref == "q3" || ref == "q4";
    EXPECT_EQ(dr.Error ? dr.Error.Message() : "",
              faulty ? "SQL datasource query execution panic: boom" : "")
        << ref;
  }
}

// Many requests at once whose queries wait on the request's context, with
// equal deadlines for some and cancels at the same instant for the others:
// every query of every request is answered with its context's error, also
// those that had not started when the context ended.
TEST(FanOutTest, StressEqualDeadlinesAndCancels) {
  constexpr int kRequests = 16;
  constexpr size_t kQueries = 40;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(50);
  std::vector<std::pair<Context, CancelFunc>> contexts;
  for (int r = 0; r < kRequests; ++r) {
    contexts.push_back(r % 2 == 0 ? Context::WithDeadline(Context(), deadline)
                                  : Context::WithCancel(Context()));
  }
  std::vector<std::unique_ptr<Response>> responses;
  for (int r = 0; r < kRequests; ++r) {
    responses.push_back(std::make_unique<Response>(backend::NewQueryDataResponse()));
  }
  const std::vector<backend::DataQuery> qs = Queries(kQueries);
  std::vector<std::thread> callers;
  for (int r = 0; r < kRequests; ++r) {
    callers.emplace_back([&, r] {
      const Context& ctx = contexts[r].first;
      RunPerQuery(
          ctx, qs, *responses[r],
          [&ctx](const backend::DataQuery&) {
            backend::DataResponse dr;
            dr.Error = ctx.Sleep(std::chrono::seconds(60));
            return dr;
          },
          4);
    });
  }
  std::this_thread::sleep_until(deadline);
  for (int r = 1; r < kRequests; r += 2) contexts[r].second();
  for (std::thread& t : callers) t.join();
  for (int r = 0; r < kRequests; ++r) {
    const auto& got = responses[r]->response()->Responses;
    ASSERT_EQ(got.size(), kQueries);
    for (const auto& [ref, dr] : got) {
      EXPECT_TRUE(Is(dr.Error, r % 2 == 0 ? kDeadlineExceeded : kCanceled)) << r << " " << ref;
    }
  }
  for (auto& [ctx, cancel] : contexts) cancel();
}

}  // namespace
}  // namespace vt::sqlsource
