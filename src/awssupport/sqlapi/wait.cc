#include "awssupport/sqlapi/wait.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "aws/protocol/retry.h"
#include "awssupport/sqlapi/api.h"
#include "sdk/log/log.h"

namespace vt::sqlapi {

Clock::duration PollDelay(Clock::duration elapsed, double jitter) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  const auto proportional = std::chrono::duration_cast<Clock::duration>(elapsed * kPollFraction);
  const Clock::duration base =
      std::clamp<Clock::duration>(proportional, kPollMinDelay, kPollMaxDelay);
  // Jitter only shortens the wait, so the bounds above still hold.
  return std::chrono::duration_cast<Clock::duration>(base * (1.0 - kPollJitter * jitter));
}

Clock::duration ThrottleDelay(int n, double jitter) {
  jitter = std::clamp(jitter, 0.0, 1.0);
  // 2^(n-1) floors, without overflowing for long runs of throttling.
  const double factor = std::ldexp(1.0, std::clamp(n, 1, 32) - 1);
  const Clock::duration base = std::min<Clock::duration>(
      kThrottleMaxDelay,
      std::chrono::duration_cast<Clock::duration>(kThrottleMinDelay * std::min(factor, 1e3)));
  return std::chrono::duration_cast<Clock::duration>(base * (1.0 - kThrottleJitter * jitter));
}

bool IsThrottlingError(const Error& err) {
  return IsThrottledCall(err) || aws::ClassifyRetry(err) == aws::RetryClass::kThrottle;
}

std::chrono::seconds ServerWaitFor(const Context& ctx, std::chrono::seconds cap) {
  if (cap <= std::chrono::seconds::zero()) return std::chrono::seconds::zero();
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (!deadline) return cap;
  // Rounded down, so that the wait never ends past the deadline.
  const auto left = std::chrono::floor<std::chrono::seconds>(*deadline - Clock::now());
  return std::clamp(left, std::chrono::seconds::zero(), cap);
}

namespace {

double Jitter() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The statement must not keep running (and costing) on the cluster for a
// query that has ended. The cancel goes out on a context of its own, since
// the request's may have ended, with a short deadline of its own.
void CancelStatement(const log::Logger& logger, const std::string& id, AsyncDB& db) {
  auto [cleanup, cancel] = Context::WithTimeout(Context::Background(), sqlapi::kCleanupTimeout);
  if (Error cancel_err = db.CancelQuery(cleanup, id)) {
    logger.Warn("failed to cancel query", {"query ID", id, "error", cancel_err});
  }
  cancel();
}

// The request is over, whether cancelled or out of time.
Error ContextEnded(const Context& ctx, const std::string& id, AsyncDB& db) {
  const log::Logger logger = log::Default().FromContext(ctx);
  Error err = ctx.Err();
  CancelStatement(logger, id, db);
  logger.Error("request failed", {"query ID", id, "error", err});
  return err;
}

// A status call failed for good while the request still lives: the query
// ends with that error, and its statement with it.
Error StatusFailed(const Context& ctx, const std::string& id, AsyncDB& db, Error err) {
  const log::Logger logger = log::Default().FromContext(ctx);
  CancelStatement(logger, id, db);
  logger.Debug("cancelled the statement of a failed status call", {"query ID", id, "error", err});
  return err;
}

}  // namespace

namespace {

// The wait for the end of statement `id`; `last` is its status as last
// seen (kUnknown: not seen yet).
Error Wait(const Context& ctx, const std::string& id, AsyncDB& db, QueryStatus last) {
  ServerWaitDB* waits = dynamic_cast<ServerWaitDB*>(&db);
  const Clock::time_point start = Clock::now();
  int throttled = 0;  // throttled status calls in a row
  for (;;) {
    // An ended statement is only described, for its error.
    const std::chrono::seconds wait = waits != nullptr && !Finished(last)
                                          ? ServerWaitFor(ctx, waits->MaxServerWait())
                                          : std::chrono::seconds::zero();
    last = QueryStatus::kUnknown;
    const Clock::time_point asked = Clock::now();
    Result<QueryStatus> status = wait > std::chrono::seconds::zero()
                                     ? waits->QueryStatusWaiting(ctx, id, wait)
                                     : db.QueryStatus(ctx, id);
    Clock::duration delay;
    if (status.ok()) {
      if (Finished(*status)) return nullptr;
      throttled = 0;
      delay = PollDelay(Clock::now() - start, Jitter());
      // The service held the answer: ask again at once. An answer that came
      // back early is followed by the client-side schedule.
      if (wait > std::chrono::seconds::zero()) {
        delay = std::max(Clock::duration::zero(), delay - (Clock::now() - asked));
      }
    } else {
      // A status call cut short by the end of the context is the end of
      // the context: the statement must still be cancelled.
      if (ctx.Done()) return ContextEnded(ctx, id, db);
      if (IsStatementFailure(status.error())) return status.error();
      if (Is(status.error(), kErrTooManyWaiters)) {
        log::Default().FromContext(ctx).Debug(
            "too many requests wait on the statement, polling it instead",
            {"query ID", id, "error", status.error()});
        waits = nullptr;
        delay = PollDelay(Clock::now() - start, Jitter());
      } else if (IsThrottlingError(status.error())) {
        delay = ThrottleDelay(++throttled, Jitter());
        log::Default().FromContext(ctx).Debug(
            "status call throttled, asking again later",
            {"query ID", id, "attempt", throttled, "delay", delay});
      } else {
        return StatusFailed(ctx, id, db, status.error());
      }
    }
    if (delay > Clock::duration::zero() ? static_cast<bool>(ctx.Sleep(delay)) : ctx.Done()) {
      return ContextEnded(ctx, id, db);
    }
  }
}

}  // namespace

Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db) {
  return Wait(ctx, id, db, QueryStatus::kUnknown);
}

Error WaitOnStartedQuery(const Context& ctx, const StartedQuery& started, AsyncDB& db) {
  return Wait(ctx, started.id, db, started.status);
}

}  // namespace vt::sqlapi
