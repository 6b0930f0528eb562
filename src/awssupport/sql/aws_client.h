// The per-instance cache of an AWS SQL data source: turns a data source ID
// plus connection arguments into ready objects (a settings record, a query
// API client, a SQL connection pool or an asynchronous database). It knows
// no concrete service; a Loader supplied by the data source builds those
// objects.
//
// Keys: an API client is cached under the data source ID and only those
// connection arguments that change the client: the ones the Loader names
// (CacheKeyOptions, what its settings' Apply reads) and "updated", the data
// source's last-update time that callers add, so that saving a data source
// changes every key and old clients are never reused. Arguments such as a
// query ID, a table name or a secret ARN share one client. Each selected
// argument is written length-prefixed, so that no two different inputs
// meet in one key. At most `api_cache_size` clients are kept; the least
// recently used goes first.
//
// Thread-safety: all methods may be called concurrently. Both maps are
// guarded by their own locks, held only for a lookup or a store; concurrent
// callers may build the same API twice, and the later store wins (what the
// clients of one data source share, credentials included, is the Loader's
// concern).
#ifndef VT_AWSSUPPORT_SQL_AWS_CLIENT_H_
#define VT_AWSSUPPORT_SQL_AWS_CLIENT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/async_db.h"
#include "awssupport/sqlapi/lru_cache.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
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
  // The connection arguments that change what LoadAPI builds from one
  // stored configuration (those its settings' Apply reads); the others
  // select no client of their own. nullopt: every argument counts.
  virtual std::optional<std::vector<std::string>> CacheKeyOptions() const { return std::nullopt; }
};

// The connection argument callers add with the data source's last-update
// time; it is always part of an API cache key.
inline constexpr std::string_view kUpdatedOption = "updated";

class AWSClient {
 public:
  static constexpr size_t kDefaultAPICacheSize = 64;

  // REQUIRES: loader != nullptr, api_cache_size > 0.
  explicit AWSClient(std::shared_ptr<Loader> loader, size_t api_cache_size = kDefaultAPICacheSize);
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
  // The cached API client for the ID and the options that select one (see
  // Keys above), built on first use.
  Result<std::shared_ptr<AWSAPI>> GetAPI(const Context& ctx, int64_t id, const Options& options);

 private:
  Result<std::shared_ptr<Settings>> SettingsFor(const Context& ctx, int64_t id,
                                                const Options& options);
  Result<std::shared_ptr<AWSAPI>> CreateAPI(const Context& ctx, int64_t id, const Options& options);
  std::string KeyFor(int64_t id, const Options& options) const;

  std::shared_ptr<Loader> loader_;
  // The options that select a client, "updated" included; nullopt: all.
  std::optional<std::vector<std::string>> key_options_;
  Mutex config_mu_;
  std::map<int64_t, backend::DataSourceInstanceSettings> config_ VT_GUARDED_BY(config_mu_);
  Mutex api_mu_;
  awsds::LruCache<std::string, std::shared_ptr<AWSAPI>> api_ VT_GUARDED_BY(api_mu_);
};

// The API cache key of `id` and the `selected` options, in the order given
// (every option, in name order, when nullopt): the ID, then for each name
// "|<len>:<name>" followed by "=<len>:<value>", or by "-" when the option
// is absent. Distinct inputs never give the same key.
std::string APICacheKey(int64_t id, const Options& options,
                        const std::optional<std::vector<std::string>>& selected = std::nullopt);

// The data source ID of the instance settings in the context's plugin
// context; 0 when there are none.
int64_t GetDatasourceID(const Context& ctx);
// Their last-update time in its standard text form
// ("2024-01-02 03:04:05.5 +0000 UTC"); empty when there are none.
std::string GetDatasourceLastUpdatedTime(const Context& ctx);
// The standard text form of a time (FormatTimeText), as the client cache
// key records a data source's update time.
std::string TimeText(const Time& t);

}  // namespace vt::awssql

#endif  // VT_AWSSUPPORT_SQL_AWS_CLIENT_H_
