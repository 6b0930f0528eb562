// The synchronous flow's server-side waits (WaitTimeSeconds) through the
// driver's connection, over a scripted Data API: what a statement costs,
// the bounds of each wait, cancellation during a wait, and each fallback
// (a refused member, too many waiters, an odd answer).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "aws/protocol/error.h"
#include "awssupport/sqlapi/wait.h"
#include "redshift/driver/driver.h"
#include "redshift/testing/fake_clients.h"

namespace vt::redshift::driver {
namespace {

namespace rsd = aws::redshiftdata;
using namespace std::chrono_literals;
using api::ServerWaits;

constexpr std::string_view kOneRow =
    R"({"ColumnMetadata":[{"name":"n","typeName":"int4","nullable":1}],"Records":[[{"longValue":7}]]})";

Error APIError(std::string code, std::string message, int status = 400) {
  return Error(
      std::make_shared<aws::APIError>(std::move(code), std::move(message), status, "r", false));
}

rsd::ExecuteStatementOutput Started(std::optional<std::string> status,
                                    std::optional<bool> has_result_set = std::nullopt) {
  return rsd::ExecuteStatementOutput{"stmt-1", std::move(status), has_result_set};
}

rsd::DescribeStatementOutput Described(const std::string& id, std::string status,
                                       std::optional<std::string> error = std::nullopt) {
  rsd::DescribeStatementOutput out;
  out.Id = id;
  out.Status = std::move(status);
  out.Error = std::move(error);
  out.HasResultSet = true;
  return out;
}

class WaitsTest : public ::testing::Test {
 protected:
  void SetUp() override { data_->pages[""] = std::string(kOneRow); }
  std::shared_ptr<sqlutil::Connection> Conn(std::shared_ptr<ServerWaits> waits = nullptr) {
    auto a = std::make_shared<api::API>(data_, nullptr, nullptr, nullptr,
                                        std::make_shared<const api::Settings>(), waits);
    return (*Driver::New(Context(), a))->Open("");
  }
  Result<std::unique_ptr<sqlutil::Rows>> Query(sqlutil::Connection& conn, const Context& ctx,
                                               std::string_view sql = "Q") {
    return conn.QueryContext(ctx, sql, {});
  }
  // An endpoint that has taken the member before.
  static std::shared_ptr<ServerWaits> Taken(std::chrono::nanoseconds http_timeout = {}) {
    auto w = std::make_shared<ServerWaits>(http_timeout);
    w->Accepted();
    return w;
  }
  size_t Count(std::string_view prefix) {
    size_t n = 0;
    for (const std::string& c : data_->Calls()) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  std::shared_ptr<testing::FakeDataClient> data_ = std::make_shared<testing::FakeDataClient>();
};

// A statement that ends within the first wait is handled on the spot:
// rows fetched at once, no rows without a call, a failure described once
// (without a wait) for its text. One still running, or an answer that does
// not say, is waited for on the server.
TEST_F(WaitsTest, WhatAStatementCostsByHowTheFirstWaitEnds) {
  struct Case {
    const char* name;
    rsd::ExecuteStatementOutput started;
    std::vector<std::string> calls;
    std::string error;  // empty: one row, or no columns at all for no result set
  };
  const Case cases[] = {
      {"finished with rows",
       Started("FINISHED", true),
       {"ExecuteStatement Q wait=30", "GetStatementResult stmt-1 "},
       ""},
      {"finished without a result set",
       Started("FINISHED", false),
       {"ExecuteStatement Q wait=30"},
       ""},
      {"failed",
       Started("FAILED", false),
       {"ExecuteStatement Q wait=30", "DescribeStatement stmt-1"},
       "error executing query: ERROR: boom"},
      {"still running",
       Started("STARTED"),
       {"ExecuteStatement Q wait=30", "DescribeStatement stmt-1 wait=30",
        "GetStatementResult stmt-1 "},
       ""},
      {"an answer without a status",
       Started(std::nullopt),
       {"ExecuteStatement Q wait=30", "DescribeStatement stmt-1 wait=30",
        "GetStatementResult stmt-1 "},
       ""},
  };
  for (const Case& c : cases) {
    data_ = std::make_shared<testing::FakeDataClient>();
    data_->pages[""] = std::string(kOneRow);
    data_->execute_fn =
        [&](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
      return c.started;
    };
    data_->describe_fn = [&](const std::string& id) -> Result<rsd::DescribeStatementOutput> {
      if (!c.error.empty()) return Described(id, "FAILED", "ERROR: boom");
      return Described(id, "FINISHED");
    };
    auto conn = Conn(Taken());
    auto rows = Query(*conn, Context());
    EXPECT_EQ(data_->Calls(), c.calls) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(rows.ok()) << c.name;
      EXPECT_EQ(rows.error().Message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().Message();
    const bool has_rows = c.started.HasResultSet.value_or(true);
    EXPECT_EQ((*rows)->Columns()->size(), has_rows ? 1u : 0u) << c.name;
    EXPECT_EQ((*rows)->Next(), has_rows) << c.name;
  }
}

// Each wait is at most 30 s, fits the HTTP client's time limit with room
// for the exchange, and never reaches past the request's deadline: whole
// seconds, rounded down, none at all with less than a second left.
TEST_F(WaitsTest, EachWaitIsBoundedByTheCapTheHTTPLimitAndTheDeadline) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds http_timeout;
    std::optional<Clock::duration> deadline;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"no limits", {}, std::nullopt, 30},
      {"a 35 s HTTP limit", 35s, std::nullopt, 30},
      {"a 10 s HTTP limit", 10s, std::nullopt, 5},
      {"a 5.5 s HTTP limit", 5500ms, std::nullopt, std::nullopt},
      {"12.7 s to the deadline", {}, 12700ms, 12},
      {"a deadline past the cap", {}, 90s, 30},
      {"under a second left", {}, 600ms, std::nullopt},
      {"both", 10s, 3500ms, 3},
  };
  for (const Case& c : cases) {
    data_->executed.clear();
    data_->execute_fn =
        [](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
      return Started("FINISHED", true);
    };
    auto conn = Conn(Taken(c.http_timeout));
    auto [ctx, cancel] =
        c.deadline ? Context::WithTimeout(Context(), *c.deadline) : Context::WithCancel(Context());
    ASSERT_TRUE(Query(*conn, ctx).ok()) << c.name;
    cancel();
    ASSERT_EQ(data_->executed.size(), 1u) << c.name;
    EXPECT_EQ(data_->executed[0].WaitTimeSeconds, c.want) << c.name;
  }
}

// An endpoint that refuses the member costs one refused call: the
// statement goes on without waits at once, and the data source does not
// ask again for the retry period; another data source asks for itself. A
// request refused without the member as well is the request's own fault.
TEST_F(WaitsTest, ARefusedMemberFallsBackAndIsRememberedPerDataSource) {
  for (const Error& refusal :
       {APIError("ValidationException",
                 "1 validation error detected: Unknown parameter in input: \"WaitTimeSeconds\""),
        APIError("SerializationException", "Unexpected member"),
        APIError("BadRequest", "waittimeseconds is not supported here")}) {
    data_ = std::make_shared<testing::FakeDataClient>();
    data_->pages[""] = std::string(kOneRow);
    data_->execute_fn =
        [&](const rsd::ExecuteStatementInput& in) -> Result<rsd::ExecuteStatementOutput> {
      if (in.WaitTimeSeconds) return refusal;
      return Started("SUBMITTED");
    };
    data_->describe_in_fn =
        [&](const Context&,
            const rsd::DescribeStatementInput& in) -> Result<rsd::DescribeStatementOutput> {
      if (in.WaitTimeSeconds) return refusal;
      return Described(in.Id, "FINISHED");
    };
    auto waits = std::make_shared<ServerWaits>();
    auto conn = Conn(waits);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Query(*conn, Context()).ok()) << refusal.Message();
    EXPECT_EQ(data_->Calls(),
              (std::vector<std::string>{"ExecuteStatement Q wait=30", "ExecuteStatement Q",
                                        "DescribeStatement stmt-1", "GetStatementResult stmt-1 ",
                                        "ExecuteStatement Q", "DescribeStatement stmt-1",
                                        "GetStatementResult stmt-1 ", "ExecuteStatement Q",
                                        "DescribeStatement stmt-1", "GetStatementResult stmt-1 "}))
        << refusal.Message();
    // The statement asked for again was a new request.
    EXPECT_NE(data_->executed[1].ClientToken, data_->executed[0].ClientToken);
    EXPECT_EQ(waits->MaxWait(Clock::now()), 0s);
    // Another API of the same data source remembers it too; another data
    // source asks for itself.
    ASSERT_TRUE(Query(*Conn(waits), Context()).ok());
    EXPECT_EQ(Count("ExecuteStatement Q wait="), 1u);
    ASSERT_TRUE(Query(*Conn(), Context()).ok());
    EXPECT_EQ(Count("ExecuteStatement Q wait="), 2u);
  }

  // Refused without the member as well: the request's own error, and
  // nothing remembered.
  data_ = std::make_shared<testing::FakeDataClient>();
  data_->execute_fn = [](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
    return APIError("ValidationException", "Redshift endpoint doesn't exist in this region.");
  };
  auto waits = std::make_shared<ServerWaits>();
  auto rows = Query(*Conn(waits), Context());
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Message(),
            "error executing query: ValidationException: Redshift endpoint doesn't exist in this "
            "region.");
  EXPECT_EQ(waits->MaxWait(Clock::now()), 30s);
  EXPECT_EQ(waits->Take(Clock::now()), ServerWaits::Use::kProbe);
}

// After a refusal the member is not asked for during the retry period;
// then, as at the start, one call probes while the others go without, so
// that concurrent queries never each pay for a refusal.
TEST(ServerWaitsTest, OneProbeAtATimeAndARetryPeriodAfterARefusal) {
  using Use = ServerWaits::Use;
  ServerWaits w;
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(w.Take(t0), Use::kProbe);
  EXPECT_EQ(w.Take(t0), Use::kNo);  // while the probe is out
  EXPECT_EQ(w.MaxWait(t0), 30s);
  // A probe that was not refused at once is being waited on: the others
  // ask too.
  EXPECT_EQ(w.Take(t0 + ServerWaits::kProbeGrace), Use::kYes);
  w.Abandoned();  // the probe's call failed otherwise: the next call probes
  EXPECT_EQ(w.Take(t0), Use::kProbe);
  w.Refused(t0);
  EXPECT_EQ(w.MaxWait(t0 + 1s), 0s);
  EXPECT_EQ(w.Take(t0 + ServerWaits::kRetryPeriod - 1s), Use::kNo);
  const Clock::time_point later = t0 + ServerWaits::kRetryPeriod + 1s;
  EXPECT_EQ(w.MaxWait(later), 30s);
  EXPECT_EQ(w.Take(later), Use::kProbe);
  EXPECT_EQ(w.Take(later), Use::kNo);
  EXPECT_EQ(w.Take(later + ServerWaits::kProbeGrace - 1ms), Use::kNo);
  w.Accepted();
  EXPECT_EQ(w.Take(later), Use::kYes);
  EXPECT_EQ(w.Take(later), Use::kYes);
  // An HTTP limit too short for a one-second wait asks for none.
  ServerWaits short_limit(std::chrono::seconds(5));
  EXPECT_EQ(short_limit.MaxWait(t0), 0s);
  EXPECT_EQ(short_limit.Take(t0), Use::kNo);
}

// Too many waiters on one statement: that statement is polled from then on;
// the next statement waits on the server again.
TEST_F(WaitsTest, TooManyWaitersFallsBackToPollingForThatStatement) {
  data_->execute_fn = [](const rsd::ExecuteStatementInput&) -> Result<rsd::ExecuteStatementOutput> {
    return Started("STARTED");
  };
  std::atomic<int> plain{0};
  data_->describe_in_fn =
      [&](const Context&,
          const rsd::DescribeStatementInput& in) -> Result<rsd::DescribeStatementOutput> {
    if (in.WaitTimeSeconds) {
      return APIError("ActiveWaitingRequestsExceededException",
                      "The number of active requests waiting on this statement has been exceeded.");
    }
    return Described(in.Id, ++plain < 2 ? "STARTED" : "FINISHED");
  };
  auto waits = Taken();
  auto conn = Conn(waits);
  ASSERT_TRUE(Query(*conn, Context()).ok());
  EXPECT_EQ(data_->Calls(), (std::vector<std::string>{
                                "ExecuteStatement Q wait=30", "DescribeStatement stmt-1 wait=30",
                                "DescribeStatement stmt-1", "DescribeStatement stmt-1",
                                "GetStatementResult stmt-1 "}));
  EXPECT_EQ(waits->MaxWait(Clock::now()), 30s);  // not a refusal of the member
  ASSERT_TRUE(Query(*conn, Context()).ok());
  EXPECT_EQ(Count("ExecuteStatement Q wait=30"), 2u);
}

// The request's cancel or deadline ends a waiting call at once, and the
// statement is cancelled: found again by its ClientToken (without a wait)
// when the start itself was waiting, by its ID otherwise.
TEST_F(WaitsTest, ACancelOrDeadlineDuringAWaitCancelsTheStatement) {
  struct Case {
    const char* name;
    bool in_start;  // else during a DescribeStatement wait
    bool deadline;  // else an explicit cancel
  };
  for (const Case& c :
       {Case{"start, cancel", true, false}, Case{"start, deadline", true, true},
        Case{"status, cancel", false, false}, Case{"status, deadline", false, true}}) {
    data_ = std::make_shared<testing::FakeDataClient>();
    data_->execute_in_fn =
        [&](const Context& ctx,
            const rsd::ExecuteStatementInput& in) -> Result<rsd::ExecuteStatementOutput> {
      if (c.in_start && in.WaitTimeSeconds) {
        if (Error err = ctx.Sleep(60s)) return err;  // held until the request ends
      }
      return Started(c.in_start ? std::nullopt : std::optional<std::string>("STARTED"));
    };
    data_->describe_in_fn =
        [&](const Context& ctx,
            const rsd::DescribeStatementInput& in) -> Result<rsd::DescribeStatementOutput> {
      if (in.WaitTimeSeconds) {
        if (Error err = ctx.Sleep(60s)) return err;
      }
      return Described(in.Id, "STARTED");
    };
    std::atomic<bool> cancel_ctx_live{false};
    data_->cancel_fn = [&](const Context& ctx, const std::string&) -> Error {
      cancel_ctx_live = !ctx.Done();
      return nullptr;
    };
    auto conn = Conn(Taken());
    auto [ctx, cancel] =
        c.deadline ? Context::WithTimeout(Context(), 1200ms) : Context::WithCancel(Context());
    std::thread canceller;
    if (!c.deadline) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    }
    auto rows = Query(*conn, ctx);
    if (canceller.joinable()) canceller.join();
    cancel();
    ASSERT_FALSE(rows.ok()) << c.name;
    EXPECT_TRUE(Is(rows.error(), c.deadline ? kDeadlineExceeded : kCanceled))
        << c.name << ": " << rows.error().Message();
    const std::vector<std::string> calls = data_->Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "CancelStatement stmt-1") << c.name;
    EXPECT_EQ(Count("CancelStatement"), 1u) << c.name;
    EXPECT_TRUE(cancel_ctx_live) << c.name;
    if (c.in_start) {
      // The lookup repeats the request with its token, without the wait.
      ASSERT_EQ(data_->executed.size(), 2u) << c.name;
      EXPECT_TRUE(data_->executed[0].WaitTimeSeconds.has_value()) << c.name;
      EXPECT_EQ(data_->executed[1].ClientToken, data_->executed[0].ClientToken) << c.name;
      EXPECT_FALSE(data_->executed[1].WaitTimeSeconds.has_value()) << c.name;
    } else {
      EXPECT_EQ(data_->executed.size(), 1u) << c.name;
    }
  }
}

// Many queries of one data source whose deadlines and cancels land at the
// same instant while their calls wait on the server: every query ends,
// and every statement is cancelled exactly once.
TEST_F(WaitsTest, StressDeadlinesAndCancelsLandingDuringWaits) {
  constexpr int kRounds = 4;
  constexpr int kQueries = 32;
  for (int round = 0; round < kRounds; ++round) {
    data_ = std::make_shared<testing::FakeDataClient>();
    // The statement's ID is its SQL; the start waits in even rounds, the
    // status calls in odd ones.
    const bool in_start = round % 2 == 0;
    data_->execute_in_fn =
        [&](const Context& ctx,
            const rsd::ExecuteStatementInput& in) -> Result<rsd::ExecuteStatementOutput> {
      if (in_start && in.WaitTimeSeconds) {
        if (Error err = ctx.Sleep(60s)) return err;
      }
      return rsd::ExecuteStatementOutput{in.Sql, std::string("STARTED"), std::nullopt};
    };
    data_->describe_in_fn =
        [&](const Context& ctx,
            const rsd::DescribeStatementInput& in) -> Result<rsd::DescribeStatementOutput> {
      if (in.WaitTimeSeconds) {
        if (Error err = ctx.Sleep(60s)) return err;
      }
      return Described(in.Id, "STARTED");
    };
    // A fresh data source in the first two rounds: one probe, the others
    // poll; one that takes the member in the last two.
    auto conn = Conn(round < 2 ? std::make_shared<ServerWaits>() : Taken());
    const Clock::time_point instant = Clock::now() + 1200ms;
    // Not a structured binding: lambdas below capture it.
    std::pair<Context, CancelFunc> parent_pair = Context::WithCancel(Context());
    const Context& parent = parent_pair.first;
    const CancelFunc& cancel_parent = parent_pair.second;
    std::vector<std::pair<Context, CancelFunc>> ctxs;
    for (int i = 0; i < kQueries; ++i) {
      ctxs.push_back(Context::WithDeadline(i % 4 == 0 ? parent : Context(), instant));
    }
    std::vector<std::future<Error>> queries;
    for (int i = 0; i < kQueries; ++i) {
      queries.push_back(std::async(std::launch::async, [&, i] {
        return Query(*conn, ctxs[i].first, "q" + std::to_string(i)).error();
      }));
    }
    std::thread canceller([&] {
      std::this_thread::sleep_until(instant);
      cancel_parent();
      for (int i = 1; i < kQueries; i += 2) ctxs[i].second();
    });
    for (int i = 0; i < kQueries; ++i) {
      ASSERT_EQ(queries[i].wait_for(30s), std::future_status::ready) << i;
      Error err = queries[i].get();
      EXPECT_TRUE(Is(err, kCanceled) || Is(err, kDeadlineExceeded)) << i << ": " << err.Message();
    }
    canceller.join();
    for (auto& c : ctxs) c.second();
    cancel_parent();
    std::map<std::string, int> cancels;
    for (const std::string& call : data_->Calls()) {
      if (call.rfind("CancelStatement ", 0) == 0) ++cancels[call.substr(16)];
    }
    for (int i = 0; i < kQueries; ++i) {
      EXPECT_EQ(cancels["q" + std::to_string(i)], 1) << "round " << round << ", q" << i;
    }
  }
}

}  // namespace
}  // namespace vt::redshift::driver
