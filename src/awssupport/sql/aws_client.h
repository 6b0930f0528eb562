// The per-instance cache of an AWS SQL data source: turns a data source ID
// plus connection arguments into ready objects (a settings record, a query
// API client, a SQL connection pool or an asynchronous database). It knows
// no concrete service; a Loader supplied by the data source builds those
// objects.
//
// Keys: API clients are cached under "<id>-map[k1:v1 k2:v2 ...]" (the
// options in key order). Callers add an "updated" option holding the data
// source's last-update time, so that saving a data source changes every
// key and old clients are never reused.
//
// Thread-safety: all methods may be called concurrently. Both maps are
// guarded by their own locks, held only for a lookup or a store; concurrent
// callers may build the same API twice, and the later store wins.
#ifndef VT_AWSSUPPORT_SQL_AWS_CLIENT_H_
#define VT_AWSSUPPORT_SQL_AWS_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/async_db.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::awssql {

// A data source's settings record: filled from the instance settings, then
// adjusted by the connection arguments of one connection.
class Settings {
 public:
  virtual ~Settings() = default;
  virtual Error Load(const backend::DataSourceInstanceSettings& settings) = 0;
  virtual void Apply(const Options& options) = 0;
};

// A SQL driver built over one API client.
class SQLDriver {
 public:
  virtual ~SQLDriver() = default;
  // The driver's connection; `dsn` may be ignored.
  virtual std::shared_ptr<sqlutil::Connection> Open(std::string_view dsn) = 0;
  virtual bool Closed() = 0;
  // A connection pool over this driver.
  virtual Result<std::shared_ptr<sqlutil::Connection>> OpenDB() = 0;
};

// A SQL driver that also offers the asynchronous database behind it.
class AsyncSQLDriver : public SQLDriver {
 public:
  virtual Result<std::shared_ptr<awsds::AsyncDB>> GetAsyncDB() = 0;
};

// What a concrete data source supplies to build its objects.
class Loader {
 public:
  virtual ~Loader() = default;
  // A new, empty settings record.
  virtual std::shared_ptr<Settings> LoadSettings(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<AWSAPI>> LoadAPI(const Context& ctx,
                                                  std::shared_ptr<Settings> settings) = 0;
  virtual Result<std::shared_ptr<SQLDriver>> LoadDriver(const Context& ctx,
                                                        std::shared_ptr<AWSAPI> api) = 0;
  virtual Result<std::shared_ptr<AsyncSQLDriver>> LoadAsyncDriver(const Context& ctx,
                                                                  std::shared_ptr<AWSAPI> api) = 0;
};

class AWSClient {
 public:
  // REQUIRES: loader != nullptr.
  explicit AWSClient(std::shared_ptr<Loader> loader);
  AWSClient(const AWSClient&) = delete;
  AWSClient& operator=(const AWSClient&) = delete;

  // Stores `settings` under their ID, replacing earlier ones.
  void Init(const backend::DataSourceInstanceSettings& settings);

  // A new pool over a new API client and driver (the API is also cached).
  Result<std::shared_ptr<sqlutil::Connection>> GetDB(const Context& ctx, int64_t id,
                                                     const Options& options);
  // A new asynchronous database over a new API client and driver.
  Result<std::shared_ptr<awsds::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                     const Options& options);
  // The cached API client for the ID and options, built on first use.
  Result<std::shared_ptr<AWSAPI>> GetAPI(const Context& ctx, int64_t id, const Options& options);

 private:
  Result<std::shared_ptr<Settings>> SettingsFor(const Context& ctx, int64_t id,
                                                const Options& options);
  Result<std::shared_ptr<AWSAPI>> CreateAPI(const Context& ctx, int64_t id, const Options& options);

  std::shared_ptr<Loader> loader_;
  std::mutex config_mu_;
  std::map<int64_t, backend::DataSourceInstanceSettings> config_;
  std::mutex api_mu_;
  std::map<std::string, std::shared_ptr<AWSAPI>, std::less<>> api_;
};

// The API cache key: "%d-%v" of the ID and the options map
// ("1-map[database:dev region:us-east-1]").
std::string APICacheKey(int64_t id, const Options& options);

// The data source ID of the instance settings in the context's plugin
// context; 0 when there are none.
int64_t GetDatasourceID(const Context& ctx);
// Their last-update time in its standard text form
// ("2024-01-02 03:04:05.5 +0000 UTC"); empty when there are none.
std::string GetDatasourceLastUpdatedTime(const Context& ctx);
// The standard text form of a time: date, time with the fraction when not
// zero, numeric zone and zone name.
std::string TimeText(const Time& t);

}  // namespace vt::awssql

#endif  // VT_AWSSUPPORT_SQL_AWS_CLIENT_H_
