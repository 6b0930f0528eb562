// The asynchronous database over the Redshift Data API: start a statement,
// poll its status, cancel it and page through its rows.
//
// Thread-safety: shared by every query of a data source and its connection
// arguments; keeps no per-query state and is safe for concurrent use.
#ifndef VT_REDSHIFT_DRIVER_DB_H_
#define VT_REDSHIFT_DRIVER_DB_H_

#include <atomic>
#include <memory>
#include <string>

#include "awssupport/sqlapi/async_db.h"
#include "redshift/api/api.h"

namespace vt::redshift::driver {

// The status a Redshift statement status text maps to: SUBMITTED and
// PICKED submitted, STARTED running, FINISHED finished, ABORTED canceled,
// FAILED failed, anything else unknown.
sqlapi::QueryStatus StatusFromRedshift(std::string_view state);

// Also a sqlapi::ServerWaitDB: the synchronous flow waits on the server
// (WaitTimeSeconds) as the data source's endpoint allows; the asynchronous
// flow's StartQuery and QueryStatus never wait.
class DB final : public sqlapi::AsyncDB, public sqlapi::ServerWaitDB {
 public:
  explicit DB(std::shared_ptr<api::API> api) : api_(std::move(api)) {}

  Result<std::string> StartQuery(const Context& ctx, std::string_view sql,
                                 const sqlutil::Args& args) override;
  Result<sqlapi::FoundQuery> GetQueryID(const Context& ctx, std::string_view sql,
                                        const sqlutil::Args& args) override;
  Result<sqlapi::QueryStatus> QueryStatus(const Context& ctx, const std::string& id) override;
  Error CancelQuery(const Context& ctx, const std::string& id) override;
  // Fetches the first page of the result; its error is returned.
  Result<std::unique_ptr<sqlutil::Rows>> GetRows(const Context& ctx,
                                                 const std::string& id) override;
  // Starts "SELECT 1"; success once the statement is accepted.
  Error Ping(const Context& ctx) override;
  Error Begin() override;
  Error Prepare(std::string_view query) override;
  // Marks the database closed; no AWS call.
  Error Close() override;

  std::chrono::seconds MaxServerWait() override;
  Result<sqlapi::StartedQuery> StartQueryWaiting(const Context& ctx, std::string_view sql,
                                                 const sqlutil::Args& args,
                                                 std::chrono::seconds wait) override;
  Result<sqlapi::QueryStatus> QueryStatusWaiting(const Context& ctx, const std::string& id,
                                                 std::chrono::seconds wait) override;
  Result<std::unique_ptr<sqlutil::Rows>> GetRowsOf(const Context& ctx, const std::string& id,
                                                   bool has_result_set) override;
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<api::API> api_;
  std::atomic<bool> closed_{false};
};

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_DB_H_
