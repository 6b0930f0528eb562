// The Redshift driver: one asynchronous database over a Data API client,
// and the connection adapter that lets the SQL framework use it as an
// ordinary connection pool.
//
// Each driver has a process-unique name, "redshift-<n>" with n counting
// from 1. There is no process-wide registry of drivers: OpenDB hands the
// driver's own connection to the caller.
//
// Thread-safety: safe for concurrent use; the name counter is guarded.
#ifndef VT_REDSHIFT_DRIVER_DRIVER_H_
#define VT_REDSHIFT_DRIVER_DRIVER_H_

#include <memory>
#include <string>

#include "awssupport/sql/aws_client.h"
#include "awssupport/sqlapi/conn.h"
#include "redshift/api/api.h"
#include "redshift/driver/db.h"

namespace vt::redshift::driver {

// "wrong API type".
extern const Error kErrWrongAPIType;

// The driver as the AWS client cache's Loader hands it out: a plain SQL
// driver (OpenDB) and an asynchronous one (GetAsyncDB) over the same
// database.
class Driver final : public awssql::AsyncSQLDriver {
 public:
  // Only the Redshift API can back the driver, which its type says; a
  // missing one gives kErrWrongAPIType.
  static Result<std::shared_ptr<Driver>> New(const Context& ctx, std::shared_ptr<api::API> api);

  const std::string& name() const { return name_; }
  // The driver's single connection, whatever the name.
  std::shared_ptr<sqlutil::Connection> Open(std::string_view data_source_name) override;
  // True when the driver has no connection or its database is closed.
  bool Closed() override;
  // The connection pool of this driver (its connection).
  Result<std::shared_ptr<sqlutil::Connection>> OpenDB() override;
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB() override;

 private:
  Driver(std::string name, std::shared_ptr<api::API> api);

  std::string name_;
  std::shared_ptr<api::API> api_;
  std::shared_ptr<DB> async_db_;
  std::shared_ptr<sqlapi::Conn> connection_;
};

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_DRIVER_H_
