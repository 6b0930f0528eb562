// Contracts of the asynchronous query flow: a database that starts a
// statement, reports its status by ID, cancels it and hands over its rows
// once it has finished.
//
// Thread-safety: an AsyncDB is shared by every query of a data source and
// its connection arguments; all operations must be safe for concurrent use.
// A Rows cursor from GetRows belongs to one task.
#ifndef VT_AWSSUPPORT_SQLAPI_ASYNC_DB_H_
#define VT_AWSSUPPORT_SQLAPI_ASYNC_DB_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::sqlapi {

// Client-visible state of a statement; the numbers are part of the contract.
enum class QueryStatus : uint32_t {
  kUnknown = 0,
  kSubmitted = 1,
  kRunning = 2,
  kFinished = 3,
  kCanceled = 4,
  kFailed = 5,
};
// "unknown", "submitted", "running", "finished", "canceled", "failed";
// "unknown" for any other value.
std::string_view QueryStatusText(QueryStatus s);
// True for finished, canceled and failed.
bool Finished(QueryStatus s);

// Marks `err` as the statement's own failure (it ended with an error of its
// own, such as a SQL error): no status call failed, and there is nothing
// left to cancel. The message and the chain of `err` are kept.
Error StatementFailure(Error err);
// True when `err` was marked by StatementFailure.
bool IsStatementFailure(const Error& err);
// Marks `err` as a throttled call (the service asked the client to slow
// down), where the service's own error is no longer in the chain. The
// message and the chain of `err` are kept.
Error ThrottledCall(Error err);
// True when `err` was marked by ThrottledCall.
bool IsThrottledCall(const Error& err);

// A status call refused because too many requests already wait on the
// statement on the server: the caller goes on without server-side waits
// for that statement.
extern const Error kErrTooManyWaiters;

// The statement found by GetQueryID, if any.
struct FoundQuery {
  bool found = false;
  std::string id;
};

class AsyncDB {
 public:
  virtual ~AsyncDB() = default;
  // Starts `sql`; returns the statement ID.
  virtual Result<std::string> StartQuery(const Context& ctx, std::string_view sql,
                                         const sqlutil::Args& args) = 0;
  // Finds an identical statement already running (may always answer not found).
  virtual Result<FoundQuery> GetQueryID(const Context& ctx, std::string_view sql,
                                        const sqlutil::Args& args) = 0;
  // A statement that ended with an error of its own fails with an error
  // marked by StatementFailure; a throttled call, with one that is marked
  // by ThrottledCall (or holds the service's throttling error).
  virtual Result<sqlapi::QueryStatus> QueryStatus(const Context& ctx, const std::string& id) = 0;
  virtual Error CancelQuery(const Context& ctx, const std::string& id) = 0;
  // The rows of a finished statement.
  virtual Result<std::unique_ptr<sqlutil::Rows>> GetRows(const Context& ctx,
                                                         const std::string& id) = 0;
  virtual Error Ping(const Context& ctx) = 0;
  virtual Error Begin() = 0;
  virtual Error Prepare(std::string_view query) = 0;
  virtual Error Close() = 0;
};

// What starting a statement with a server-side wait learnt.
struct StartedQuery {
  std::string id;
  // The status when the answer left; kUnknown when the answer did not say.
  sqlapi::QueryStatus status = sqlapi::QueryStatus::kUnknown;
  // Whether the statement has a result set, when the answer said so.
  std::optional<bool> has_result_set;
};

// An optional capability of an AsyncDB whose service can hold a call until
// its statement ends (server-side waits, long polls). The synchronous flow
// finds it by asking the database (dynamic_cast); the asynchronous flow's
// start and status calls never wait.
//
// A `wait` of zero asks for none. A service that refuses waits is the
// implementation's concern: it goes on without them and answers as if no
// wait had been asked for. Thread-safety: as AsyncDB.
class ServerWaitDB {
 public:
  virtual ~ServerWaitDB() = default;
  // The longest wait one call may ask for now; zero while waits are not to
  // be asked for at all.
  virtual std::chrono::seconds MaxServerWait() = 0;
  // Starts `sql`, the answer held for up to `wait` while it runs.
  virtual Result<StartedQuery> StartQueryWaiting(const Context& ctx, std::string_view sql,
                                                 const sqlutil::Args& args,
                                                 std::chrono::seconds wait) = 0;
  // QueryStatus, the answer held for up to `wait` until the statement
  // ends. Too many waiters on the statement: an error for which
  // Is(err, kErrTooManyWaiters) holds.
  virtual Result<sqlapi::QueryStatus> QueryStatusWaiting(const Context& ctx, const std::string& id,
                                                         std::chrono::seconds wait) = 0;
  // The rows of finished statement `id`; none, without a call, when it has
  // no result set.
  virtual Result<std::unique_ptr<sqlutil::Rows>> GetRowsOf(const Context& ctx,
                                                           const std::string& id,
                                                           bool has_result_set) = 0;
};

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_ASYNC_DB_H_
