#include "awssupport/sqlapi/wait.h"

#include <algorithm>
#include <random>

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

namespace {

double Jitter() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The request is over, whether cancelled or out of time: the statement it
// started must not keep running (and costing) on the cluster. The cancel
// goes out on a context of its own, since the request's has ended, with a
// short deadline of its own.
Error ContextEnded(const Context& ctx, const std::string& id, AsyncDB& db) {
  const log::Logger logger = log::Default().FromContext(ctx);
  Error err = ctx.Err();
  auto [cleanup, cancel] = Context::WithTimeout(Context::Background(), sqlapi::kCleanupTimeout);
  if (Error cancel_err = db.CancelQuery(cleanup, id)) {
    logger.Warn("failed to cancel query", {"query ID", id, "error", cancel_err});
  }
  cancel();
  logger.Error("request failed", {"query ID", id, "error", err});
  return err;
}

}  // namespace

Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db) {
  const Clock::time_point start = Clock::now();
  for (;;) {
    Result<QueryStatus> status = db.QueryStatus(ctx, id);
    if (!status.ok()) {
      // A status call cut short by the end of the context is the end of
      // the context: the statement must still be cancelled.
      if (ctx.Done()) return ContextEnded(ctx, id, db);
      return status.error();
    }
    if (Finished(*status)) return nullptr;
    if (ctx.Sleep(PollDelay(Clock::now() - start, Jitter()))) return ContextEnded(ctx, id, db);
  }
}

}  // namespace vt::sqlapi
