/*
 * Caches instances by key with an expiry time, and chooses per request between this cache and a
 * standard manager. A request first looks its key up; on a miss it takes the key's writer lock,
 * looks again, evicts the stale entry, then builds and stores a new one. A background thread
 * sweeps out expired entries in between. The cache mutex covers only the map, the expiry times and
 * the stop flag: provider calls and evictions run without it, so a slow build for one key does not
 * block the others.
 */
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "sdk/instances/instancemgmt/delayed_disposer.h"
#include "sdk/instances/instancemgmt/instance_manager.h"
#include "sdk/instances/instancemgmt/instance_metrics.h"
#include "sdk/instances/instancemgmt/locker.h"
#include "sdk/log/log.h"

namespace vt::instancemgmt {
namespace {

class InstanceManagerWithTTL final : public InstanceManager {
 public:
  InstanceManagerWithTTL(std::shared_ptr<InstanceProvider> provider, TTLOptions options)
      : provider_(std::move(provider)), options_(std::move(options)) {
    // The clock must be set before the thread starts, since the sweep calls it unchecked.
    if (!options_.now) options_.now = [] { return Clock::now(); };
    sweeper_ = std::thread([this] { SweepLoop(); });
  }

  ~InstanceManagerWithTTL() override {
    {
      // Setting the flag under the mutex keeps the sweeper from missing the wake-up between its
      // check and its wait. The join then has to come before the members it uses are destroyed.
      MutexLock l(mu_);
      stop_ = true;
    }
    cv_.NotifyAll();
    sweeper_.join();
  }

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pc) override {
    VT_ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    if (auto hit = Fresh(ctx, pc, key)) return *hit;
    WriterLock write(locker_.For(key));
    // A request that waited for the lock finds here what the previous holder built; without this
    // second look each waiter would build again.
    if (auto hit = Fresh(ctx, pc, key)) return *hit;
    // The old entry goes before the build, so after a failed build the key is empty and the next
    // request tries again.
    if (auto old = Remove(key)) Evict(key, *old);
    VT_ASSIGN_OR_RETURN(InstancePtr built, provider_->NewInstance(ctx, pc));
    InstancePtr instance = Holdable(std::move(built));
    {
      MutexLock l(mu_);
      // The life starts after the build, so a slow factory does not shorten it. The key is absent
      // at this point, because only the holder of its writer lock inserts.
      cache_[key] = Entry{CachedInstance{pc, instance}, options_.now() + options_.ttl};
    }
    ActiveInstancesGauge().Inc();
    return instance;
  }

 private:
  struct Entry {
    CachedInstance cached;
    Clock::time_point expires;
  };

  // The cached instance when it is present, not expired and up to date; its
  // life is then extended. The extension only applies while the entry is
  // still the cached one, so an instance evicted meanwhile is not returned.
  std::optional<InstancePtr> Fresh(const Context& ctx, const backend::PluginContext& pc,
                                   const std::string& key) {
    // Declared outside the locked scopes, so this handle is dropped after the mutex is released;
    // dropping the last one may run a disposal.
    std::optional<CachedInstance> cached;
    {
      MutexLock l(mu_);
      auto it = cache_.find(key);
      // An entry whose expiry equals the current time is already expired: stored at 0 with a life
      // of 60 minutes, it is no longer returned at 60.
      if (it == cache_.end() || it->second.expires <= options_.now()) return std::nullopt;
      cached = it->second.cached;
    }
    if (provider_->NeedsUpdate(ctx, pc, *cached)) return std::nullopt;
    MutexLock l(mu_);
    auto it = cache_.find(key);
    // The entry may have been swept or replaced during the unlocked NeedsUpdate call; comparing
    // the instance pointers detects a replacement under the same key.
    if (it == cache_.end() || it->second.cached.instance != cached->instance ||
        it->second.expires <= options_.now()) {
      return std::nullopt;
    }
    it->second.expires = options_.now() + options_.ttl;
    return cached->instance;
  }

  // Hands the entry to the caller, who can then evict it without holding the mutex.
  std::optional<CachedInstance> Remove(const std::string& key) {
    MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    CachedInstance c = std::move(it->second.cached);
    cache_.erase(it);
    return c;
  }

  // The eviction action; runs once per entry, after its removal. The
  // instance is disposed at once, or, while requests still hold it, when
  // the last of them is done.
  static void Evict(const std::string& key, const CachedInstance& c) {
    log::Default().Debug("Evicted instance", {"key", KeyForLog(key)});
    if (!DisposeWhenReleased(nullptr, c.instance, Clock::duration::zero(),
                             [] { ActiveInstancesGauge().Dec(); })) {
      ActiveInstancesGauge().Dec();
    }
  }

  void SweepLoop() {
    mu_.Lock();
    while (!stop_) {
      // Releases the mutex while waiting, in real time even with a replaced clock. An early
      // wake-up merely sweeps sooner.
      cv_.WaitFor(mu_, options_.sweep_interval);
      if (stop_) break;
      std::vector<std::pair<std::string, CachedInstance>> expired;
      Clock::time_point now = options_.now();
      for (auto it = cache_.begin(); it != cache_.end();) {
        if (it->second.expires <= now) {
          // Entries are only collected under the lock; evicting them here would run disposals
          // while requests wait for the map.
          expired.emplace_back(it->first, std::move(it->second.cached));
          it = cache_.erase(it);
        } else {
          ++it;
        }
      }
      mu_.Unlock();
      for (const auto& [key, c] : expired) Evict(key, c);
      expired.clear();  // lets go of the handles (and may dispose) unlocked
      mu_.Lock();
    }
    mu_.Unlock();
  }

  std::shared_ptr<InstanceProvider> provider_;
  TTLOptions options_;
  Locker locker_;
  Mutex mu_;
  CondVar cv_;
  std::unordered_map<std::string, Entry> cache_ VT_GUARDED_BY(mu_);
  bool stop_ VT_GUARDED_BY(mu_) = false;
  std::thread sweeper_;
};

class InstanceManagerWrapper final : public InstanceManager {
 public:
  InstanceManagerWrapper(std::shared_ptr<InstanceProvider> provider,
                         std::shared_ptr<InstanceManager> standard,
                         std::function<std::shared_ptr<InstanceManager>()> make_ttl)
      : provider_(std::move(provider)),
        standard_(std::move(standard)),
        make_ttl_(std::move(make_ttl)) {}

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pc) override {
    if (pc.VantrelConfig.FeatureToggles().IsEnabled(kTTLFeatureToggle)) {
      // Racing first requests create one manager, and call_once also makes `ttl_` visible to each
      // of them without a further lock. One key may have an instance in both managers if its
      // requests differ in the toggle.
      std::call_once(ttl_once_, [this] { ttl_ = make_ttl_(); });
      return ttl_->Get(ctx, pc);
    }
    return standard_->Get(ctx, pc);
  }

 private:
  std::shared_ptr<InstanceProvider> provider_;
  std::shared_ptr<InstanceManager> standard_;
  std::function<std::shared_ptr<InstanceManager>()> make_ttl_;
  std::once_flag ttl_once_;
  std::shared_ptr<InstanceManager> ttl_;
};

}  // namespace

std::shared_ptr<InstanceManager> NewTTL(std::shared_ptr<InstanceProvider> provider,
                                        TTLOptions options) {
  return std::make_shared<InstanceManagerWithTTL>(std::move(provider), std::move(options));
}

std::shared_ptr<InstanceManager> NewWrapper(
    std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard,
    std::function<std::shared_ptr<InstanceManager>()> make_ttl) {
  return std::make_shared<InstanceManagerWrapper>(std::move(provider), std::move(standard),
                                                  std::move(make_ttl));
}

}  // namespace vt::instancemgmt
