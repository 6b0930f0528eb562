// Connector: the connection pools of one data source instance.
//
// There is always one default pool, stored under "<uid>-default" (its
// opening may be put off when the database is unreachable at instance
// creation). With multiple connections enabled, a query that carries
// connection arguments gets a pool of its own, cached under "<uid>-" plus
// the SHA-256 of the raw argument bytes.
//
// Thread-safety: a Connector is shared by all query tasks and health
// checks of its instance; every method may be called concurrently. The
// cache needs no outer lock; `default_db_mu_` serialises only the late
// opening of the default pool. Opening a pool for a new argument key and
// Reconnect are not serialised: concurrent callers both connect and the
// later store wins.
//
// Pools are closed when no one can use them any more: a pool replaced in
// the cache (Reconnect, or a lost race to store) closes when the last query
// or health check using it lets go, and Dispose closes the cached pools
// and keeps pools opened afterwards by queries still running out of the
// cache, so they close when those queries end.
#ifndef VT_SQLSOURCE_CONNECTOR_H_
#define VT_SQLSOURCE_CONNECTOR_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"
#include "sqlsource/driver.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::sqlsource {

// One cache entry: a pool (may be absent) and the settings it was opened
// with. Copies share the pool.
class CachedConnection {
 public:
  CachedConnection() = default;
  CachedConnection(std::shared_ptr<Connection> db, backend::DataSourceInstanceSettings settings)
      : db_(std::move(db)), settings_(std::move(settings)) {}
  const std::shared_ptr<Connection>& DB() const { return db_; }
  const backend::DataSourceInstanceSettings& Settings() const { return settings_; }
  // Closes the pool when present; no pool is not an error.
  Error Close() const { return db_ ? db_->Close() : nullptr; }

 private:
  std::shared_ptr<Connection> db_;
  backend::DataSourceInstanceSettings settings_;
};

// A cache of pools by key. Implementations must be safe for concurrent use.
class ConnectionCache {
 public:
  virtual ~ConnectionCache() = default;
  virtual std::optional<CachedConnection> Load(const std::string& key) = 0;
  virtual void Store(const std::string& key, CachedConnection conn) = 0;
  // Calls `visit` per entry until it returns false. `visit` must not call
  // back into the cache.
  virtual void Range(
      const std::function<bool(const std::string&, const CachedConnection&)>& visit) = 0;
  // Closes every pool (errors ignored) and empties the cache.
  virtual void Dispose() = 0;
};

// The built-in cache: a map under a reader-writer lock.
std::shared_ptr<ConnectionCache> NewSyncMapCache();

// Plain-substring test: true when `msg` contains one of `retry_on`.
bool ShouldRetry(const std::vector<std::string>& retry_on, std::string_view msg);

class Connector {
 public:
  struct Option {
    std::shared_ptr<ConnectionCache> cache;
  };
  static Option WithCache(std::shared_ptr<ConnectionCache> cache) { return {std::move(cache)}; }

  // Asks the driver for its settings and opens the default pool. An
  // unreachable database is logged ("bootstrap connect deferred; ...") and
  // leaves the default entry without a pool; only a failure of Settings
  // fails this call.
  static Result<std::shared_ptr<Connector>> New(const Context& ctx, std::shared_ptr<Driver> driver,
                                                const backend::DataSourceInstanceSettings& settings,
                                                bool enable_multiple_connections,
                                                std::vector<Option> options = {});

  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Opens or verifies the default pool and pings it (health check). With
  // Retries > 0 the default pool is always reopened first.
  Error Connect(const Context& ctx, const backend::HeaderMap& headers);
  // The pool for one query, with its cache key.
  Result<std::pair<std::string, CachedConnection>> GetConnectionFromQuery(const Context& ctx,
                                                                          const sqlutil::Query& q);
  // Opens a new pool with `conn`'s settings and the query's arguments and
  // stores it under `key`. The old pool closes once no query uses it.
  Result<std::shared_ptr<Connection>> Reconnect(const Context& ctx, const CachedConnection& conn,
                                                const sqlutil::Query& q, const std::string& key);
  void Dispose();

  const DriverSettings& driver_settings() const { return driver_settings_; }
  const std::string& UID() const { return uid_; }
  const std::string& default_key() const { return default_key_; }
  ConnectionCache& cache() { return *cache_; }

 private:
  Connector() = default;
  Result<CachedConnection> EnsureDefaultDB(const Context& ctx);
  // Stores `conn` under `key` unless the connector has been disposed.
  void StoreUnlessDisposed(const std::string& key, CachedConnection conn);
  Error Ping(const Context& ctx, Connection& db);

  std::string uid_;
  std::shared_ptr<ConnectionCache> cache_;
  std::shared_ptr<Driver> driver_;
  DriverSettings driver_settings_;
  std::string default_key_;
  Mutex default_db_mu_;  // one opening of the default pool at a time
  bool enable_multiple_connections_ = false;
  Mutex dispose_mu_;  // orders stores against Dispose
  bool disposed_ VT_GUARDED_BY(dispose_mu_) = false;
};

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_CONNECTOR_H_
