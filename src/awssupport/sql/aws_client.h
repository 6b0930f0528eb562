// The per-instance cache of an AWS SQL data source: turns a data source ID
// plus connection arguments into ready objects (a settings record, a query
// API client, a SQL connection pool or an asynchronous database). It knows
// no concrete service; a Loader supplied by the data source builds those
// objects. The cache is typed by the loader's settings record and API, so
// that GetAPI hands back the data source's own API type.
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

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/async_db.h"
#include "awssupport/sqlapi/lru_cache.h"
#include "core/context.h"
#include "core/error.h"
#include "core/format.h"
#include "core/mutex.h"
#include "core/panic.h"
#include "sdk/backend/plugin_context.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::awssql {

// A data source's settings record: filled from the instance settings by
// Load, then adjusted by Apply with the connection arguments of one
// connection.
template <typename T>
concept SettingsRecord = requires(T& s, const backend::DataSourceInstanceSettings& instance,
                                  const sqlapi::Options& options) {
  { s.Load(instance) } -> std::convertible_to<Error>;
  s.Apply(options);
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
  virtual Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB() = 0;
};

// What a concrete data source supplies to build its objects: its settings
// record type `SettingsT` and its query API type `APIT` (an AWSAPI). The
// cache hands every object back to the loader with the type the loader
// made it with, so no one casts down to the concrete types.
template <SettingsRecord SettingsT, typename APIT>
class Loader {
  static_assert(std::is_base_of_v<sqlapi::AWSAPI, APIT>, "a Loader's API is an sqlapi::AWSAPI");

 public:
  virtual ~Loader() = default;
  // A new, empty settings record.
  virtual std::shared_ptr<SettingsT> LoadSettings(const Context& ctx) = 0;
  virtual Result<std::shared_ptr<APIT>> LoadAPI(const Context& ctx,
                                                std::shared_ptr<SettingsT> settings) = 0;
  virtual Result<std::shared_ptr<SQLDriver>> LoadDriver(const Context& ctx,
                                                        std::shared_ptr<APIT> api) = 0;
  virtual Result<std::shared_ptr<AsyncSQLDriver>> LoadAsyncDriver(const Context& ctx,
                                                                  std::shared_ptr<APIT> api) = 0;
  // The connection arguments that change what LoadAPI builds from one
  // stored configuration (those its settings' Apply reads); the others
  // select no client of their own. nullopt: every argument counts.
  virtual std::optional<std::vector<std::string>> CacheKeyOptions() const { return std::nullopt; }
};

// The connection argument callers add with the data source's last-update
// time; it is always part of an API cache key.
inline constexpr std::string_view kUpdatedOption = "updated";

// The part of AWSClient that does not depend on the loader's types: the
// stored instance settings by data source ID and the rule that turns an ID
// and options into an API cache key. Safe for concurrent use.
class StoredConfigs {
 public:
  // `key_options`: what Loader::CacheKeyOptions gave; "updated" is added.
  explicit StoredConfigs(std::optional<std::vector<std::string>> key_options);

  // Stores `settings` under their ID, replacing earlier ones.
  void Init(const backend::DataSourceInstanceSettings& settings);
  // The settings stored under `id`; "unable to find stored configuration
  // for datasource %d. Initialize it first" when there are none.
  Result<backend::DataSourceInstanceSettings> Get(int64_t id) const;
  std::string KeyFor(int64_t id, const sqlapi::Options& options) const;

 private:
  // The options that select a client, "updated" included; nullopt: all.
  std::optional<std::vector<std::string>> key_options_;
  mutable Mutex mu_;
  std::map<int64_t, backend::DataSourceInstanceSettings> config_ VT_GUARDED_BY(mu_);
};

// Ownership: the cache owns its API clients only (the LRU below). Pools
// and asynchronous databases from GetDB and GetAsyncDB belong to the
// caller, which closes them (the SQL data source's Connector, the
// asynchronous flow's map); an API client evicted here stays alive for as
// long as a pool or database over it does.
template <SettingsRecord SettingsT, typename APIT>
class AWSClient {
 public:
  using LoaderType = Loader<SettingsT, APIT>;
  static constexpr size_t kDefaultAPICacheSize = 64;

  // REQUIRES: loader != nullptr, api_cache_size > 0.
  explicit AWSClient(std::shared_ptr<LoaderType> loader,
                     size_t api_cache_size = kDefaultAPICacheSize)
      : loader_(CheckedLoader(std::move(loader))),
        configs_(loader_->CacheKeyOptions()),
        api_(api_cache_size) {}
  AWSClient(const AWSClient&) = delete;
  AWSClient& operator=(const AWSClient&) = delete;

  // Stores `settings` under their ID, replacing earlier ones.
  void Init(const backend::DataSourceInstanceSettings& settings) { configs_.Init(settings); }

  // A new pool over a new API client and driver (the API is also cached).
  Result<std::shared_ptr<sqlutil::Connection>> GetDB(const Context& ctx, int64_t id,
                                                     const sqlapi::Options& options) {
    VT_ASSIGN_OR_RETURN(auto api, CreateAPI(ctx, id, options));
    auto driver = loader_->LoadDriver(ctx, std::move(api));
    if (!driver.ok()) return Errorf("%w: Failed to create client", driver.error());
    auto db = (*driver)->OpenDB();
    if (!db.ok()) {
      return Errorf("%w: failed to connect to database (check hostname and port?)", db.error());
    }
    return *db;
  }

  // A new asynchronous database over a new API client and driver.
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB(const Context& ctx, int64_t id,
                                                      const sqlapi::Options& options) {
    VT_ASSIGN_OR_RETURN(auto api, CreateAPI(ctx, id, options));
    auto driver = loader_->LoadAsyncDriver(ctx, std::move(api));
    if (!driver.ok()) return Errorf("%w: Failed to create client", driver.error());
    auto db = (*driver)->GetAsyncDB();
    if (!db.ok()) {
      return Errorf("%w: failed to connect to database (check hostname and port)", db.error());
    }
    return *db;
  }

  // The cached API client for the ID and the options that select one (see
  // Keys above), built on first use.
  Result<std::shared_ptr<APIT>> GetAPI(const Context& ctx, int64_t id,
                                       const sqlapi::Options& options) {
    {
      const std::string key = configs_.KeyFor(id, options);
      MutexLock l(api_mu_);
      if (std::shared_ptr<APIT>* api = api_.Get(key)) return *api;
    }
    return CreateAPI(ctx, id, options);
  }

 private:
  static std::shared_ptr<LoaderType> CheckedLoader(std::shared_ptr<LoaderType> loader) {
    Check(loader != nullptr, "AWSClient: nil loader");
    return loader;
  }

  Result<std::shared_ptr<SettingsT>> SettingsFor(const Context& ctx, int64_t id,
                                                 const sqlapi::Options& options) {
    VT_ASSIGN_OR_RETURN(backend::DataSourceInstanceSettings stored, configs_.Get(id));
    std::shared_ptr<SettingsT> settings = loader_->LoadSettings(ctx);
    if (Error err = settings->Load(stored)) {
      return Errorf("error reading settings: %s", err.Message());
    }
    settings->Apply(options);
    return settings;
  }

  // Builds an API and stores it under its key, replacing any entry.
  Result<std::shared_ptr<APIT>> CreateAPI(const Context& ctx, int64_t id,
                                          const sqlapi::Options& options) {
    VT_ASSIGN_OR_RETURN(auto settings, SettingsFor(ctx, id, options));
    auto api = loader_->LoadAPI(ctx, std::move(settings));
    if (!api.ok()) return Errorf("%w: Failed to create client", api.error());
    const std::string key = configs_.KeyFor(id, options);
    MutexLock l(api_mu_);
    api_.Put(key, *api);
    return *api;
  }

  const std::shared_ptr<LoaderType> loader_;
  StoredConfigs configs_;
  Mutex api_mu_;
  sqlapi::LruCache<std::string, std::shared_ptr<APIT>> api_ VT_GUARDED_BY(api_mu_);
};

// The API cache key of `id` and the `selected` options, in the order given
// (every option, in name order, when nullopt): the ID, then for each name
// "|<len>:<name>" followed by "=<len>:<value>", or by "-" when the option
// is absent. Distinct inputs never give the same key.
std::string APICacheKey(int64_t id, const sqlapi::Options& options,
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
