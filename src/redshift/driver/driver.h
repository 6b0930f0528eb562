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

#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/conn.h"
#include "redshift/driver/db.h"

namespace vt::redshift::driver {

// "wrong API type".
extern const Error kErrWrongAPIType;

class Driver {
 public:
  // `api` must be the Redshift API (api::API), else kErrWrongAPIType.
  static Result<std::shared_ptr<Driver>> New(const Context& ctx,
                                             std::shared_ptr<awssql::AWSAPI> api);

  const std::string& name() const { return name_; }
  // The driver's single connection, whatever the name.
  std::shared_ptr<sqlutil::Connection> Open(std::string_view data_source_name) const;
  // True when the driver has no connection or its database is closed.
  bool Closed() const;
  // The connection pool of this driver (its connection).
  Result<std::shared_ptr<sqlutil::Connection>> OpenDB() const;
  Result<std::shared_ptr<awsds::AsyncDB>> GetAsyncDB() const;

 private:
  Driver(std::string name, std::shared_ptr<api::API> api);

  std::string name_;
  std::shared_ptr<api::API> api_;
  std::shared_ptr<DB> async_db_;
  std::shared_ptr<awsds::Conn> connection_;
};

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_DRIVER_H_
