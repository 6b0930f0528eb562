// Conn presents an AsyncDB as a connection pool of the generic SQL layer,
// so that the SQL framework runs statements synchronously through it:
// start, wait for the end, fetch the rows.
//
// Thread-safety: safe for concurrent use (the database is); a Close makes
// later statements fail with "sql: database is closed".
#ifndef VT_AWSSUPPORT_SQLAPI_CONN_H_
#define VT_AWSSUPPORT_SQLAPI_CONN_H_

#include <atomic>
#include <memory>
#include <string_view>

#include "awssupport/sqlapi/async_db.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::sqlapi {

// "only queryID parameters are supported".
extern const Error kErrOnlyQueryID;

class Conn final : public sqlutil::Connection {
 public:
  explicit Conn(std::shared_ptr<AsyncDB> db) : db_(std::move(db)) {}

  // Accepts only named arguments called "queryID".
  Error CheckNamedValue(const sqlutil::Arg& arg) const;

  // With a non-empty text argument "queryID" (the last one wins): the rows
  // of that statement. Otherwise starts `sql`, waits for it to end and
  // returns its rows. On a database with server-side waits (ServerWaitDB)
  // the start waits too: a statement FINISHED within that wait has its
  // rows fetched at once (none, without a call, when it has no result
  // set); any other is waited for by WaitOnStartedQuery.
  Result<std::unique_ptr<sqlutil::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                      const sqlutil::Args& args) override;
  // On a fresh context.
  Error Ping() override;
  Error PingContext(const Context& ctx) override;
  Error Begin();
  Error Prepare(std::string_view query);
  Error Close() override;

  const std::shared_ptr<AsyncDB>& db() const { return db_; }

 private:
  std::shared_ptr<AsyncDB> db_;
  std::atomic<bool> closed_{false};
};

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_CONN_H_
