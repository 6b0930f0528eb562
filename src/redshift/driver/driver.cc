/*
 * Builds drivers that each wrap one database in one connection, both created up front and handed
 * out again by every later call, so callers share them and closing the database closes the driver
 * for all of them.
 */
#include "redshift/driver/driver.h"

#include <mutex>

#include "core/format.h"

namespace vt::redshift::driver {

const Error kErrWrongAPIType = Sentinel("wrong API type");

namespace {

std::mutex name_mu;
int64_t name_counter = 0;

std::string NextName() {
  std::lock_guard<std::mutex> l(name_mu);
  ++name_counter;
  return Sprintf("%s-%d", "redshift", name_counter);
}

}  // namespace

// Members initialize in declaration order, so the database is built from api_: by then the api
// parameter has been moved from.
Driver::Driver(std::string name, std::shared_ptr<api::API> api)
    : name_(std::move(name)),
      api_(std::move(api)),
      async_db_(std::make_shared<DB>(api_)),
      connection_(std::make_shared<sqlapi::Conn>(async_db_)) {}

Result<std::shared_ptr<Driver>> Driver::New(const Context&, std::shared_ptr<api::API> api) {
  if (!api) return kErrWrongAPIType;
  return std::shared_ptr<Driver>(new Driver(NextName(), std::move(api)));
}

std::shared_ptr<sqlutil::Connection> Driver::Open(std::string_view) { return connection_; }

bool Driver::Closed() { return connection_ == nullptr || async_db_->closed(); }

Result<std::shared_ptr<sqlutil::Connection>> Driver::OpenDB() {
  return std::shared_ptr<sqlutil::Connection>(connection_);
}

Result<std::shared_ptr<sqlapi::AsyncDB>> Driver::GetAsyncDB() {
  return std::shared_ptr<sqlapi::AsyncDB>(async_db_);
}

}  // namespace vt::redshift::driver
