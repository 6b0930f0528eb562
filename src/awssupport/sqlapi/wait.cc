#include "awssupport/sqlapi/wait.h"

#include <algorithm>

#include "awssupport/sqlapi/api.h"
#include "sdk/log/log.h"

namespace vt::awsds {

std::chrono::milliseconds WaitBackoff(int n) {
  constexpr std::chrono::milliseconds kMin{200};
  constexpr std::chrono::milliseconds kMax{10 * 60 * 1000};
  std::chrono::milliseconds d = kMin;
  for (int i = 0; i < n && d < kMax; ++i) d *= 2;
  return std::min(d, kMax);
}

namespace {

// The request is over, whether cancelled or out of time: the statement it
// started must not keep running (and costing) on the cluster. The cancel
// goes out on a context of its own, since the request's has ended, with a
// short deadline of its own.
Error ContextEnded(const Context& ctx, const std::string& id, AsyncDB& db) {
  const log::Logger logger = log::Default().FromContext(ctx);
  Error err = ctx.Err();
  auto [cleanup, cancel] = Context::WithTimeout(Context::Background(), awssql::kCleanupTimeout);
  if (Error cancel_err = db.CancelQuery(cleanup, id)) {
    logger.Warn("failed to cancel query", {"query ID", id, "error", cancel_err});
  }
  cancel();
  logger.Error("request failed", {"query ID", id, "error", err});
  return err;
}

}  // namespace

Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db) {
  for (int n = 0;; ++n) {
    Result<QueryStatus> status = db.QueryStatus(ctx, id);
    if (!status.ok()) {
      // A status call cut short by the end of the context is the end of
      // the context: the statement must still be cancelled.
      if (ctx.Done()) return ContextEnded(ctx, id, db);
      return status.error();
    }
    if (Finished(*status)) return nullptr;
    if (ctx.Sleep(WaitBackoff(n))) return ContextEnded(ctx, id, db);
  }
}

}  // namespace vt::awsds
