#include "awssupport/sqlapi/wait.h"

#include <algorithm>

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

Error ContextEnded(const Context& ctx, const std::string& id, AsyncDB& db) {
  Error err = ctx.Err();
  if (Is(err, kCanceled)) {
    if (Error cancel_err = db.CancelQuery(Context::Background(), id)) return cancel_err;
  }
  log::Default().FromContext(ctx).Error("request failed", {"query ID", id, "error", err});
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
