/*
 * Keeps database connection pools for one data source and hands them to queries. The default pool
 * is opened at creation, or on first use if that failed; further pools are keyed by a hash of the
 * query's connection arguments. Pools are wrapped so that replacing one in the cache does not
 * close it under a running query. Storing and disposal share a lock, so no pool enters the cache
 * after it has been disposed.
 */
#include "sqlsource/connector.h"

#include <atomic>

#include "core/crypto.h"
#include "core/error_source.h"
#include "core/format.h"
#include "sdk/log/log.h"
#include "sqlsource/errors.h"

namespace vt::sqlsource {

namespace {

// Lookups return copies of entries, so a caller keeps its reference to the pool even if the entry
// is replaced meanwhile.
class SyncMapCache final : public ConnectionCache {
 public:
  std::optional<CachedConnection> Load(const std::string& key) override {
    ReaderLock l(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const std::string& key, CachedConnection conn) override {
    WriterLock l(mu_);
    map_[key] = std::move(conn);
  }
  void Range(
      const std::function<bool(const std::string&, const CachedConnection&)>& visit) override {
    // Visiting a copy means no lock is held during the callback, which may therefore call Store on
    // the same cache without deadlock. Changes made during the visit are not seen by it.
    std::vector<std::pair<std::string, CachedConnection>> copy;
    {
      ReaderLock l(mu_);
      copy.assign(map_.begin(), map_.end());
    }
    for (const auto& [k, v] : copy) {
      if (!visit(k, v)) break;
    }
  }
  void Dispose() override {
    // The entries are swapped out under the lock and closed outside it, so slow closes do not
    // block readers.
    std::unordered_map<std::string, CachedConnection> old;
    {
      WriterLock l(mu_);
      old.swap(map_);
    }
    for (auto& [k, v] : old) (void)v.Close();
  }

 private:
  SharedMutex mu_;
  std::unordered_map<std::string, CachedConnection> map_ VT_GUARDED_BY(mu_);
};

// A pool as the connector hands it out. Every query, health check and
// cache entry using the pool holds a reference; the driver's pool is closed
// once, either on an explicit Close (disposal of the cache) or when the
// last reference goes (a pool replaced by Reconnect, or one opened after
// the connector's disposal), so a replaced pool is never closed under a
// query still running on it.
class SharedPool final : public Connection {
 public:
  explicit SharedPool(std::shared_ptr<Connection> pool) : pool_(std::move(pool)) {}
  ~SharedPool() override {
    if (Error err = Close()) {
      log::Default().Warn(Sprintf("closing existing connection failed: %s", err.Message()));
    }
  }
  Error Close() override {
    // The exchange lets just the first caller through, so the destructor does nothing after an
    // explicit Close. A close that failed is not tried again.
    if (closed_.exchange(true)) return nullptr;
    return pool_->Close();
  }
  Error Ping() override { return pool_->Ping(); }
  Error PingContext(const Context& ctx) override { return pool_->PingContext(ctx); }
  Result<std::unique_ptr<sqlutil::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                      const sqlutil::Args& args) override {
    return pool_->QueryContext(ctx, sql, args);
  }

 private:
  std::shared_ptr<Connection> pool_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<Connection> Share(std::shared_ptr<Connection> pool) {
  // Null stays null instead of becoming a wrapper around nothing, since EnsureDefaultDB recognises
  // an unopened pool by its null pointer.
  if (!pool) return pool;
  return std::make_shared<SharedPool>(std::move(pool));
}

// The arguments are hashed as text, so {"a":1} and {"a": 1} get separate pools. The hash is 64 hex
// digits, so such a key cannot equal the data source's own "-default" key.
std::string ArgsKey(const std::string& uid, std::string_view args) {
  return uid + "-" + Sha256Hex(args);
}

}  // namespace

std::shared_ptr<ConnectionCache> NewSyncMapCache() { return std::make_shared<SyncMapCache>(); }

// Matches by substring: "timeout" in the list matches "i/o timeout". An empty list retries
// nothing, and an empty string in the list matches every message.
bool ShouldRetry(const std::vector<std::string>& retry_on, std::string_view msg) {
  for (const std::string& s : retry_on) {
    if (msg.find(s) != std::string_view::npos) return true;
  }
  return false;
}

Result<std::shared_ptr<Connector>> Connector::New(
    const Context& ctx, std::shared_ptr<Driver> driver,
    const backend::DataSourceInstanceSettings& settings, bool enable_multiple_connections,
    std::vector<Option> options) {
  VT_ASSIGN_OR_RETURN(DriverSettings ds, driver->Settings(ctx, settings));
  std::shared_ptr<Connector> c(new Connector());
  c->uid_ = settings.UID;
  c->driver_ = std::move(driver);
  c->driver_settings_ = std::move(ds);
  c->default_key_ = Sprintf("%s-%s", settings.UID, "default");
  c->enable_multiple_connections_ = enable_multiple_connections;
  for (Option& o : options) {
    // When several options carry a cache, the last one wins.
    if (o.cache) c->cache_ = std::move(o.cache);
  }
  if (!c->cache_) c->cache_ = NewSyncMapCache();
  auto db = c->driver_->Connect(ctx, settings, "");
  if (!db.ok()) {
    log::Default().FromContext(ctx).Warn(
        "bootstrap connect deferred; CallResource routes will still register",
        {"error", db.error()});
    // An entry without a pool is stored on purpose. It keeps the settings that EnsureDefaultDB
    // needs to connect later, and creation still succeeds.
    c->cache_->Store(c->default_key_, CachedConnection(nullptr, settings));
  } else {
    c->cache_->Store(c->default_key_, CachedConnection(Share(std::move(*db)), settings));
  }
  return c;
}

Result<CachedConnection> Connector::EnsureDefaultDB(const Context& ctx) {
  std::optional<CachedConnection> entry = cache_->Load(default_key_);
  if (!entry) return PluginError(ErrNoDefaultConnection);
  if (entry->DB()) return *entry;
  MutexLock l(default_db_mu_);
  // Looked up again under the lock, because another caller may have connected while this one
  // waited. Concurrent first queries thus open one default pool and not one each.
  entry = cache_->Load(default_key_);
  if (!entry) return PluginError(ErrNoDefaultConnection);
  if (entry->DB()) return *entry;
  auto db = driver_->Connect(ctx, entry->Settings(), "");
  if (!db.ok()) return DownstreamError(db.error());
  CachedConnection fresh(Share(std::move(*db)), entry->Settings());
  StoreUnlessDisposed(default_key_, fresh);
  return fresh;
}

// Returns the cache key along with the connection, so that a caller can pass both to Reconnect and
// replace the same entry.
Result<std::pair<std::string, CachedConnection>> Connector::GetConnectionFromQuery(
    const Context& ctx, const sqlutil::Query& q) {
  // "{}" counts as no arguments here. With header forwarding on, arguments are let through even if
  // multiple connections are off, and the default connection is used.
  if (!enable_multiple_connections_ && !driver_settings_.ForwardHeaders &&
      !q.ConnectionArgs.empty() && q.ConnectionArgs != "{}") {
    return PluginError(ErrConnectionArgsDisabled);
  }
  VT_ASSIGN_OR_RETURN(CachedConnection def, EnsureDefaultDB(ctx));
  const log::Logger logger = log::Default().FromContext(ctx);
  if (enable_multiple_connections_ && !q.ConnectionArgs.empty()) {
    std::string key = ArgsKey(uid_, q.ConnectionArgs);
    if (auto cached = cache_->Load(key)) {
      logger.Debug("cached connection");
      return std::make_pair(key, *cached);
    }
    // No lock is held while connecting, so two queries with the same new arguments may both open a
    // pool. The later store wins, and the other pool closes when its query lets go.
    auto db = driver_->Connect(ctx, def.Settings(), q.ConnectionArgs);
    if (!db.ok()) {
      logger.Debug("connect error " + db.error().Message());
      return DownstreamError(db.error());
    }
    logger.Debug("new connection(multiple) created");
    CachedConnection conn(Share(std::move(*db)), def.Settings());
    StoreUnlessDisposed(key, conn);
    return std::make_pair(key, conn);
  }
  logger.Debug("using single user connection");
  return std::make_pair(default_key_, def);
}

Result<std::shared_ptr<Connection>> Connector::Reconnect(const Context& ctx,
                                                         const CachedConnection& conn,
                                                         const sqlutil::Query& q,
                                                         const std::string& key) {
  auto db = driver_->Connect(ctx, conn.Settings(), q.ConnectionArgs);
  if (!db.ok()) return DownstreamError(db.error());
  // The old pool is not closed here: other queries may still be running on
  // it. It closes when the last of them lets go (SharedPool).
  std::shared_ptr<Connection> fresh = Share(std::move(*db));
  StoreUnlessDisposed(key, CachedConnection(fresh, conn.Settings()));
  return fresh;
}

Error Connector::Ping(const Context& ctx, Connection& db) {
  Error err;
  // A timeout of zero means that only the caller's own context limits the ping.
  if (driver_settings_.Timeout.count() == 0) {
    err = db.PingContext(ctx);
  } else {
    auto [tctx, cancel] = Context::WithTimeout(ctx, driver_settings_.Timeout);
    err = db.PingContext(tctx);
    cancel();
  }
  return err ? DownstreamError(err) : nullptr;
}

Error Connector::Connect(const Context& ctx, const backend::HeaderMap& headers) {
  VT_ASSIGN_OR_RETURN(CachedConnection def, EnsureDefaultDB(ctx));
  const DriverSettings& ds = driver_settings_;
  // With no retries configured the cached pool is pinged once; otherwise each attempt, including
  // the first, opens a new pool.
  if (ds.Retries == 0) return Ping(ctx, *def.DB());
  sqlutil::Query q;
  if (ds.ForwardHeaders) sqlutil::ApplyHeaders(&q, headers);
  CachedConnection current = def;
  // With Retries at 3 there are at most three attempts, with a pause after the first and second
  // failures; the third returns its error at once. Only ping errors that match RetryOn are
  // repeated, while a failure to open the pool ends the loop immediately.
  for (int i = 0; i < ds.Retries;) {
    VT_ASSIGN_OR_RETURN(std::shared_ptr<Connection> db, Reconnect(ctx, current, q, default_key_));
    current = CachedConnection(db, current.Settings());
    Error err = Ping(ctx, *db);
    if (!err) return nullptr;
    if (!ShouldRetry(ds.RetryOn, err.Message())) return err;
    ++i;
    if (i == ds.Retries) return err;
    if (ds.Pause > 0) VT_RETURN_IF_ERROR(ctx.Sleep(std::chrono::seconds(ds.Pause)));
    log::Default().FromContext(ctx).Warn(
        Sprintf("connect failed: %s. Retrying %d times", err.Message(), i));
  }
  return nullptr;
}

void Connector::StoreUnlessDisposed(const std::string& key, CachedConnection conn) {
  // The lock covers both the test and the store. If it were released in between, Dispose could run
  // there and the pool would land in a cache that nobody closes again. EnsureDefaultDB gets here
  // holding default_db_mu_, so code holding dispose_mu_ must not take that lock.
  MutexLock l(dispose_mu_);
  // After disposal nothing is cached any more: the pool stays with the
  // query that opened it and closes when that query is done.
  if (disposed_) return;
  cache_->Store(key, std::move(conn));
}

void Connector::Dispose() {
  MutexLock l(dispose_mu_);
  // Set before the cache is emptied and under the same lock, so a store that was waiting finds the
  // flag and leaves its pool to the query.
  disposed_ = true;
  cache_->Dispose();
}

}  // namespace vt::sqlsource
