#include "awssupport/sqlapi/conn.h"

#include <string>
#include <variant>

#include "awssupport/sqlapi/wait.h"

namespace vt::sqlapi {

const Error kErrOnlyQueryID = Sentinel("only queryID parameters are supported");

Error Conn::CheckNamedValue(const sqlutil::Arg& arg) const {
  if (arg.name != "queryID") return kErrOnlyQueryID;
  return nullptr;
}

Result<std::unique_ptr<sqlutil::Rows>> Conn::QueryContext(const Context& ctx, std::string_view sql,
                                                          const sqlutil::Args& args) {
  if (closed_.load(std::memory_order_acquire)) return sqlutil::kErrConnDone;
  std::string query_id;
  for (const sqlutil::Arg& arg : args) {
    VT_RETURN_IF_ERROR(CheckNamedValue(arg));
    if (const auto* s = std::get_if<std::string>(&arg.value); s != nullptr && !s->empty()) {
      query_id = *s;
    }
  }
  if (!query_id.empty()) return db_->GetRows(ctx, query_id);
  if (auto* waits = dynamic_cast<ServerWaitDB*>(db_.get())) {
    // The start itself waits on the server: a statement that ends within
    // that wait is handled on the spot, its rows fetched at once.
    Result<StartedQuery> start =
        waits->StartQueryWaiting(ctx, sql, args, ServerWaitFor(ctx, waits->MaxServerWait()));
    if (!start.ok()) {
      // Cut short by the end of the request (the database cancels what it
      // may have started): the request's own error, as for the wait below.
      if (Error err = ctx.Err()) return err;
      return start.error();
    }
    StartedQuery started = std::move(*start);
    if (started.status == QueryStatus::kFinished && started.has_result_set) {
      return waits->GetRowsOf(ctx, started.id, *started.has_result_set);
    }
    VT_RETURN_IF_ERROR(WaitOnStartedQuery(ctx, started, *db_));
    return db_->GetRows(ctx, started.id);
  }
  VT_ASSIGN_OR_RETURN(std::string id, db_->StartQuery(ctx, sql, args));
  VT_RETURN_IF_ERROR(WaitOnQueryID(ctx, id, *db_));
  return db_->GetRows(ctx, id);
}

Error Conn::Ping() { return PingContext(Context::Background()); }

Error Conn::PingContext(const Context& ctx) {
  if (closed_.load(std::memory_order_acquire)) return sqlutil::kErrConnDone;
  return db_->Ping(ctx);
}

Error Conn::Begin() { return db_->Begin(); }
Error Conn::Prepare(std::string_view query) { return db_->Prepare(query); }

Error Conn::Close() {
  // Set before the database closes, so statements arriving meanwhile are refused.
  closed_.store(true, std::memory_order_release);
  return db_->Close();
}

}  // namespace vt::sqlapi
