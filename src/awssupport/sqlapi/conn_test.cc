// The connection adapter and the wait for a statement's end, against a
// scripted asynchronous database.
#include "awssupport/sqlapi/conn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "aws/protocol/error.h"
#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/wait.h"

namespace vt::sqlapi {
namespace {

// An empty cursor whose one column name is the statement ID it was made for, so a test can read
// from Columns which statement's rows were fetched.
class ScriptedRows final : public sqlutil::Rows {
 public:
  explicit ScriptedRows(std::string id) : id_(std::move(id)) {}
  Result<std::vector<std::string>> Columns() override { return std::vector<std::string>{id_}; }
  Result<std::vector<sqlutil::ColumnType>> ColumnTypes() override {
    return std::vector<sqlutil::ColumnType>{};
  }
  bool Next() override { return false; }
  Error Values(std::span<sqlutil::Cell>) override { return nullptr; }
  bool NextResultSet() override { return false; }
  Error Err() override { return nullptr; }
  Error Close() override { return nullptr; }

 private:
  std::string id_;
};

// Answers QueryStatus from a list (the last entry repeats) and records calls.
class FakeDB final : public AsyncDB {
 public:
  // Indexed by the number of the status call, clamped to the last entry: with {running, finished},
  // call 0 gives running and calls 1, 2 and later give finished. It must hold at least one entry,
  // since the clamp uses size() - 1.
  std::vector<sqlapi::QueryStatus> statuses{sqlapi::QueryStatus::kFinished};
  // Fails each status call while set. It takes precedence over `statuses`, but `status_fn` takes
  // precedence over both.
  Error status_error;
  // When set, answers the n-th status call (from 0) instead.
  std::function<Result<sqlapi::QueryStatus>(int n)> status_fn;
  Error cancel_error;
  // Guards `calls` inside Record only. The tests read `calls` directly, once the call under test
  // has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> status_calls{0};
  bool cancel_ctx_live = false;  // the cancel's context had not ended
  std::optional<Clock::time_point> cancel_deadline;

  void Record(std::string c) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(c));
  }
  Result<std::string> StartQuery(const Context&, std::string_view sql,
                                 const sqlutil::Args&) override {
    Record("start " + std::string(sql));
    // The fixed ID lets a test follow the started statement through the recorded status and rows
    // calls.
    return std::string("id-1");
  }
  Result<FoundQuery> GetQueryID(const Context&, std::string_view, const sqlutil::Args&) override {
    return FoundQuery{};
  }
  Result<sqlapi::QueryStatus> QueryStatus(const Context&, const std::string& id) override {
    // The old value of the counter is the zero-based number of this call, which both `status_fn`
    // and the `statuses` index expect.
    int n = status_calls++;
    Record("status " + id);
    if (status_fn) return status_fn(n);
    if (status_error) return status_error;
    return statuses[std::min<size_t>(n, statuses.size() - 1)];
  }
  Error CancelQuery(const Context& ctx, const std::string& id) override {
    // The context's state is captured during the call, because the test can look only after the
    // wait has returned, when it no longer has this context.
    cancel_ctx_live = !ctx.Done();
    cancel_deadline = ctx.Deadline();
    Record("cancel " + id);
    return cancel_error;
  }
  Result<std::unique_ptr<sqlutil::Rows>> GetRows(const Context&, const std::string& id) override {
    Record("rows " + id);
    return std::unique_ptr<sqlutil::Rows>(new ScriptedRows(id));
  }
  Error Ping(const Context&) override { return nullptr; }
  Error Begin() override { return Error::New("no begin"); }
  Error Prepare(std::string_view) override { return Error::New("no prepare"); }
  Error Close() override {
    Record("close");
    return nullptr;
  }
};

// The numbers are written out instead of the enumerators, since they are part of the contract. 77
// lies outside the enumeration; the cast is still well defined because the underlying type is
// fixed, and the value must read as unknown and not finished.
TEST(QueryStatusTest, TextsAndFinished) {
  struct Case {
    uint32_t v;
    std::string_view text;
    bool finished;
  };
  for (const Case& c : std::vector<Case>{{0, "unknown", false},
                                         {1, "submitted", false},
                                         {2, "running", false},
                                         {3, "finished", true},
                                         {4, "canceled", true},
                                         {5, "failed", true},
                                         {77, "unknown", false}}) {
    auto s = static_cast<QueryStatus>(c.v);
    EXPECT_EQ(QueryStatusText(s), c.text) << c.v;
    EXPECT_EQ(Finished(s), c.finished) << c.v;
  }
}

TEST(WaitOnQueryIDTest, PollDelayFollowsTheRunTimeUpToTheCap) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    Clock::duration elapsed;
    // 0 leaves the delay whole and 1 takes a quarter off it: 600 ms becomes 450 ms, and the 1 s
    // cap becomes 750 ms. A jitter of 7 must give the same 450 ms as 1.
    double jitter;
    Clock::duration want;
  } cases[] = {
      {Clock::duration::zero(), 0, milliseconds(5)},  // the floor
      {milliseconds(20), 0, milliseconds(5)},
      {milliseconds(30), 0, milliseconds(6)},
      {milliseconds(500), 0, milliseconds(100)},  // a fifth of the run time
      {seconds(3), 0, milliseconds(600)},
      {seconds(5), 0, seconds(1)},  // the cap
      {std::chrono::hours(2), 0, seconds(1)},
      {seconds(3), 1, milliseconds(450)},  // jitter only shortens
      {std::chrono::hours(2), 1, milliseconds(750)},
      {seconds(3), 7, milliseconds(450)},  // out-of-range jitter is clamped
  };
  for (const Case& c : cases) {
    // Both sides are cut to whole milliseconds, so rounding below that in the jitter arithmetic
    // can't fail a case.
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(PollDelay(c.elapsed, c.jitter)),
              std::chrono::duration_cast<milliseconds>(c.want))
        << std::chrono::duration_cast<milliseconds>(c.elapsed).count() << " ms, " << c.jitter;
  }
  // Checks over a 60 s statement: logarithmic growth to the cap, then one
  // a second: far fewer than a fixed short poll, far more timely than
  // doubling.
  Clock::duration t{};
  // The clock is only simulated; nothing sleeps. Five checks of 5 ms reach 25 ms, about thirty
  // more grow the run time by a fifth each to just under 6 s, and some 55 at the 1 s cap finish
  // the minute: about 90 in all, within the bounds below.
  int checks = 0;
  while (t < seconds(60)) {
    t += PollDelay(t, 0);
    ++checks;
  }
  EXPECT_GT(checks, 60);
  EXPECT_LT(checks, 100);
}

// Canceled and failed end the wait without an error too: a bare final status is not a failure
// here, unlike a status call that returns an error.
TEST(WaitOnQueryIDTest, EndsOnAnyFinalStatus) {
  for (QueryStatus end : {QueryStatus::kFinished, QueryStatus::kCanceled, QueryStatus::kFailed}) {
    FakeDB db;
    db.statuses = {QueryStatus::kSubmitted, end};
    EXPECT_TRUE(WaitOnQueryID(Context(), "q", db).ok());
    // Exactly two calls show that submitted keeps the wait going and that the first final status
    // stops it.
    EXPECT_EQ(db.status_calls.load(), 2);
  }
}

TEST(WaitOnQueryIDTest, ThrottleDelayDoublesUpToTheCap) {
  using std::chrono::milliseconds;
  struct Case {
    // The count of throttled calls in a row. The delay is 500 ms doubled n - 1 times, so 4 gives
    // 4000 ms and 5 reaches the 8000 ms cap. 1000 shows that the doubling doesn't overflow, and 0
    // counts as 1.
    int n;
    double jitter;
    Clock::duration want;
  } cases[] = {
      {1, 0, milliseconds(500)},  {2, 0, milliseconds(1000)},    {4, 0, milliseconds(4000)},
      {5, 0, milliseconds(8000)}, {1000, 0, milliseconds(8000)}, {0, 0, milliseconds(500)},
      {2, 1, milliseconds(500)},  {5, 1, milliseconds(4000)},  // jitter shortens by half at most
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::chrono::duration_cast<milliseconds>(ThrottleDelay(c.n, c.jitter)),
              std::chrono::duration_cast<milliseconds>(c.want))
        << c.n << ", " << c.jitter;
  }
}

// A server-side wait fits before the deadline in whole seconds, up to the
// cap; less than a second left asks for none.
TEST(WaitOnQueryIDTest, ServerWaitForFitsTheDeadline) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    // Time left until the deadline; nullopt means a context without one, where the cap alone
    // decides. The values keep clear of whole seconds because a little time passes before the
    // check: 7900 ms may lose up to 900 ms and still give 7 s.
    std::optional<Clock::duration> left;
    seconds cap;
    seconds want;
  } cases[] = {
      {std::nullopt, seconds(30), seconds(30)},
      {milliseconds(45500), seconds(30), seconds(30)},
      {milliseconds(7900), seconds(30), seconds(7)},
      {milliseconds(1500), seconds(30), seconds(1)},
      {milliseconds(900), seconds(30), seconds(0)},
      {milliseconds(-5), seconds(30), seconds(0)},
      {std::nullopt, seconds(0), seconds(0)},
      {milliseconds(7900), seconds(5), seconds(5)},
  };
  for (const Case& c : cases) {
    // A negative `left` puts the deadline in the past, so the wait must come out as zero and not
    // as a negative number.
    auto [ctx, cancel] = c.left ? Context::WithDeadline(Context(), Clock::now() + *c.left)
                                : Context::WithCancel(Context());
    EXPECT_EQ(ServerWaitFor(ctx, c.cap), c.want)
        << (c.left ? std::chrono::duration_cast<milliseconds>(*c.left).count() : -1);
    cancel();
  }
}

// How a failed status call ends the wait: throttling is asked again later,
// the statement's own failure is returned as it is, and any other failure
// cancels the statement before it is returned.
TEST(WaitOnQueryIDTest, StatusErrorsEndTheWaitAsTheyShould) {
  // Throttling has to be recognised in two forms: the service's own error, as here, and a plain
  // error carrying the ThrottledCall mark, used as the second answer of the first case.
  const Error aws_throttle = Error(
      std::make_shared<aws::APIError>("ThrottlingException", "Rate exceeded", 400, "r", false));
  const Error internal = Error(std::make_shared<aws::APIError>(
      "InternalServerException", "An internal error occurred.", 500, "r", true));
  const Error dropped = Error::New("error getting query query status: unexpected EOF");
  // The mark is what sets this apart from `dropped`: the statement has already ended, so no cancel
  // may follow.
  const Error failed = StatementFailure(Error::New("error executing query: ERROR: boom"));
  struct Case {
    const char* name;
    std::vector<Result<QueryStatus>> answers;  // the last one repeats
    Error want;                                // nullptr: success
    std::vector<std::string> calls;
  };
  // The expected calls give the whole order. In the 5xx case call 0 answers running, call 1 fails,
  // and the cancel comes last; in the throttled case the third status call succeeds and nothing is
  // cancelled.
  const Case cases[] = {
      {"throttled, then finished",
       {aws_throttle, ThrottledCall(Error::New("error getting query query status: Rate")),
        QueryStatus::kFinished},
       nullptr,
       {"status q", "status q", "status q"}},
      {"a 5xx", {QueryStatus::kRunning, internal}, internal, {"status q", "status q", "cancel q"}},
      {"a dropped connection", {dropped}, dropped, {"status q", "cancel q"}},
      {"the statement failed", {failed}, failed, {"status q"}},
  };
  for (const Case& c : cases) {
    FakeDB db;
    db.status_fn = [&](int n) { return c.answers[std::min<size_t>(n, c.answers.size() - 1)]; };
    Error err = WaitOnQueryID(Context(), "q", db);
    EXPECT_EQ(err, c.want) << c.name << ": " << err.Message();
    EXPECT_EQ(db.calls, c.calls) << c.name;
    // Only the cases that cancel have a cancel context to check. It must be live and carry a
    // deadline no further off than kCleanupTimeout.
    if (c.calls.back() == "cancel q") {
      EXPECT_TRUE(db.cancel_ctx_live) << c.name;
      ASSERT_TRUE(db.cancel_deadline.has_value()) << c.name;
      EXPECT_LE(*db.cancel_deadline - Clock::now(), sqlapi::kCleanupTimeout) << c.name;
    }
  }
}

// Throttling is answered within the request's life only: when the deadline
// comes during the back-off, the statement is cancelled as for any end of
// the request.
TEST(WaitOnQueryIDTest, ThrottlingUntilTheDeadlineCancelsTheStatement) {
  FakeDB db;
  db.status_error = ThrottledCall(Error::New("error getting query query status: Rate exceeded"));
  // 200 ms is shorter than the first back-off, which is 500 ms and at least 250 ms after jitter,
  // so the deadline falls inside that back-off.
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(200));
  Error err = WaitOnQueryID(ctx, "q", db);
  cancel();
  // The caller sees the end of its context, not the throttling error that was being retried.
  EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Message();
  EXPECT_EQ(db.calls.back(), "cancel q");
  EXPECT_TRUE(db.cancel_ctx_live);
}

// However the request's context ends, cancelled or out of time, the
// statement is cancelled on a fresh context with a short deadline of its
// own, and the caller sees the context's error (also when the cancel fails).
TEST(WaitOnQueryIDTest, AnyEndOfTheContextCancelsTheStatement) {
  struct Case {
    const char* name;
    bool deadline;  // else an explicit cancel
    Error cancel_error;
  };
  const Case cases[] = {
      {"cancelled", false, nullptr},
      {"deadline", true, nullptr},
      {"deadline, cancel fails", true, Error::New("error stopping query")},
  };
  for (const Case& c : cases) {
    FakeDB db;
    // The single entry repeats, so the statement never ends by itself and only the context can end
    // the wait.
    db.statuses = {QueryStatus::kRunning};
    db.cancel_error = c.cancel_error;
    std::pair<Context, CancelFunc> ctx =
        c.deadline ? Context::WithTimeout(Context(), std::chrono::milliseconds(50))
                   : Context::WithCancel(Context());
    std::thread t;
    if (!c.deadline) {
      // The wait blocks this thread, so the cancel has to come from another one. The lambda holds
      // its own copy of the cancel function.
      t = std::thread([cancel = ctx.second] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel();
      });
    }
    Error err = WaitOnQueryID(ctx.first, "q", db);
    // Only the explicit cancel case started a thread. It must be joined before `t` is destroyed,
    // as destroying a joinable std::thread terminates the program.
    if (t.joinable()) t.join();
    // The unqualified kCanceled is the context's error; the status of that name is a scoped
    // enumerator and needs QueryStatus:: in front.
    EXPECT_TRUE(Is(err, c.deadline ? kDeadlineExceeded : kCanceled))
        << c.name << ": " << err.Message();
    // The number of status calls before the end depends on timing, so only the last call is
    // compared.
    EXPECT_EQ(db.calls.back(), "cancel q") << c.name;
    EXPECT_TRUE(db.cancel_ctx_live) << c.name;
    ASSERT_TRUE(db.cancel_deadline.has_value()) << c.name;
    EXPECT_LE(*db.cancel_deadline - Clock::now(), sqlapi::kCleanupTimeout) << c.name;
    ctx.second();
  }
}

TEST(ConnTest, ArgumentsOtherThanQueryIDAreRejected) {
  auto db = std::make_shared<FakeDB>();
  Conn conn(db);
  EXPECT_TRUE(conn.CheckNamedValue({"queryID", std::string("x")}).ok());
  // One argument without a name and one that differs only in case: the name must match exactly.
  for (const sqlutil::Arg& arg :
       std::vector<sqlutil::Arg>{{"", int64_t{1}}, {"queryid", std::string("x")}}) {
    Error err = conn.CheckNamedValue(arg);
    EXPECT_EQ(err.Message(), "only queryID parameters are supported");
    auto r = conn.QueryContext(Context(), "SELECT 1", {arg});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), kErrOnlyQueryID));
  }
  // QueryContext checks the arguments before it touches the database, so a rejected call has
  // started no statement.
  EXPECT_TRUE(db->calls.empty());
}

TEST(ConnTest, QueryIDFetchesRowsElseStartsWaitsAndFetches) {
  // FakeDB is not a ServerWaitDB, so Conn takes the plain path: StartQuery, then WaitOnQueryID,
  // then GetRows.
  auto db = std::make_shared<FakeDB>();
  Conn conn(db);
  auto r = conn.QueryContext(Context(), "SELECT 1",
                             {{"queryID", std::string("old")}, {"queryID", std::string("given")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*(*r)->Columns(), std::vector<std::string>{"given"});
  // The later of the two IDs wins, and the SQL text is not run: fetching the rows is the only
  // call.
  EXPECT_EQ(db->calls, std::vector<std::string>{"rows given"});

  db->calls.clear();
  // The first query asked for no status, so the call counter is still 0 and the list is read from
  // its first entry: running, then finished.
  db->statuses = {QueryStatus::kRunning, QueryStatus::kFinished};
  // An empty queryID counts as none.
  r = conn.QueryContext(Context(), "SELECT 2", {{"queryID", std::string("")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(db->calls, (std::vector<std::string>{"start SELECT 2", "status id-1", "status id-1",
                                                 "rows id-1"}));
}

TEST(ConnTest, ForwardsAndRefusesWorkAfterClose) {
  auto db = std::make_shared<FakeDB>();
  Conn conn(db);
  EXPECT_TRUE(conn.Ping().ok());
  // The fake's own error texts show that Begin and Prepare pass the database's answer through
  // unchanged.
  EXPECT_EQ(conn.Begin().Message(), "no begin");
  EXPECT_EQ(conn.Prepare("x").Message(), "no prepare");
  EXPECT_TRUE(conn.Close().ok());
  EXPECT_EQ(db->calls.back(), "close");
  auto r = conn.QueryContext(Context(), "SELECT 1", {});
  ASSERT_FALSE(r.ok());
  // Close sets the closed flag, which QueryContext reads before anything else, so the statement is
  // refused without reaching the database.
  EXPECT_TRUE(Is(r.error(), sqlutil::kErrConnDone));
}

}  // namespace
}  // namespace vt::sqlapi
