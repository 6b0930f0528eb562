/*
 * Adapts the shared api::API client to the framework's asynchronous database interface. A start
 * call yields a statement ID, and that ID is what the status, cancel and row calls take
 * afterwards. Status texts from either start or poll go through one mapping, and errors from the
 * client are passed up unchanged. Apart from the client, the only state is the closed flag.
 */
#include "redshift/driver/db.h"

#include "redshift/driver/rows.h"
#include "sdk/log/log.h"

namespace vt::redshift::driver {

// Matching is exact and case-sensitive: "finished" gives kUnknown, not an error.
sqlapi::QueryStatus StatusFromRedshift(std::string_view s) {
  if (s == "SUBMITTED" || s == "PICKED") return sqlapi::QueryStatus::kSubmitted;
  if (s == "STARTED") return sqlapi::QueryStatus::kRunning;
  if (s == "FINISHED") return sqlapi::QueryStatus::kFinished;
  if (s == "ABORTED") return sqlapi::QueryStatus::kCanceled;
  if (s == "FAILED") return sqlapi::QueryStatus::kFailed;
  return sqlapi::QueryStatus::kUnknown;
}

// The query arguments are ignored; the SQL text is sent as given.
Result<std::string> DB::StartQuery(const Context& ctx, std::string_view sql, const sqlutil::Args&) {
  VT_ASSIGN_OR_RETURN(sqlapi::ExecuteQueryOutput out,
                      api_->Execute(ctx, sqlapi::ExecuteQueryInput{"", std::string(sql)}));
  return out.ID;
}

Result<sqlapi::FoundQuery> DB::GetQueryID(const Context& ctx, std::string_view sql,
                                          const sqlutil::Args& args) {
  return api_->GetQueryID(ctx, sql, args);
}

// A zero wait makes this a plain poll, sharing the mapping and logging of the waiting form.
Result<sqlapi::QueryStatus> DB::QueryStatus(const Context& ctx, const std::string& id) {
  return QueryStatusWaiting(ctx, id, std::chrono::seconds::zero());
}

std::chrono::seconds DB::MaxServerWait() { return api_->MaxServerWait(); }

Result<sqlapi::StartedQuery> DB::StartQueryWaiting(const Context& ctx, std::string_view sql,
                                                   const sqlutil::Args&,
                                                   std::chrono::seconds wait) {
  VT_ASSIGN_OR_RETURN(
      api::StartedStatement st,
      api_->ExecuteWaiting(ctx, sqlapi::ExecuteQueryInput{"", std::string(sql)}, wait));
  sqlapi::StartedQuery out{std::move(st.ID), sqlapi::QueryStatus::kUnknown, st.HasResultSet};
  // The reply may carry no status, and then kUnknown stands; "PICKED" would give kSubmitted.
  if (st.Status) out.status = StatusFromRedshift(*st.Status);
  return out;
}

Result<sqlapi::QueryStatus> DB::QueryStatusWaiting(const Context& ctx, const std::string& id,
                                                   std::chrono::seconds wait) {
  VT_ASSIGN_OR_RETURN(sqlapi::ExecuteQueryStatus st,
                      api_->StatusWaiting(ctx, sqlapi::ExecuteQueryOutput{id}, wait));
  // Logs the raw text, which the mapping would lose for an unrecognised state.
  log::Default().FromContext(ctx).Debug("QueryStatus", {"state", st.State, "queryID", id});
  return StatusFromRedshift(st.State);
}

Result<std::unique_ptr<sqlutil::Rows>> DB::GetRowsOf(const Context& ctx, const std::string& id,
                                                     bool has_result_set) {
  // Without a result set there is no first page to fetch, so GetRows is bypassed.
  if (has_result_set) return GetRows(ctx, id);
  return std::unique_ptr<sqlutil::Rows>(Rows::Empty(ctx, api_->DataClient(), id));
}

// The context is not passed on, so its cancellation does not reach the stop request.
Error DB::CancelQuery(const Context&, const std::string& id) {
  return api_->Stop(sqlapi::ExecuteQueryOutput{id});
}

Result<std::unique_ptr<sqlutil::Rows>> DB::GetRows(const Context& ctx, const std::string& id) {
  VT_ASSIGN_OR_RETURN(std::unique_ptr<Rows> rows, Rows::Open(ctx, api_->DataClient(), id));
  return std::unique_ptr<sqlutil::Rows>(std::move(rows));
}

// The statement ID is dropped, so a later failure of the statement goes unseen here.
Error DB::Ping(const Context& ctx) { return StartQuery(ctx, "SELECT 1", {}).error(); }

Error DB::Begin() { return Error::New("redshift driver doesn't support begin statements"); }

Error DB::Prepare(std::string_view) {
  return Error::New("redshift driver doesn't support prepared statements");
}

Error DB::Close() {
  // The release store pairs with the acquire load in closed(); repeated calls are harmless.
  closed_.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace vt::redshift::driver
