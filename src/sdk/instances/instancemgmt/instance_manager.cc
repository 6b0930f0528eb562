#include "sdk/instances/instancemgmt/instance_manager.h"

#include <optional>
#include <unordered_map>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/mutex.h"
#include "core/panic.h"
#include "sdk/instances/instancemgmt/delayed_disposer.h"
#include "sdk/instances/instancemgmt/instance_metrics.h"
#include "sdk/instances/instancemgmt/locker.h"

namespace vt::instancemgmt {

std::string KeyForLog(std::string_view key) {
  size_t hash = key.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == key.size()) return std::string(key);
  // Drawn once; without randomness the fingerprint is left out rather
  // than hashed under a guessable key.
  static const std::optional<std::string> secret = TryRandomBytes(32);
  std::string out(key.substr(0, hash + 1));
  if (!secret) return out + "redacted";
  // Eight bytes of the MAC: enough to tell keys apart in a log.
  return out + HexEncode(HmacSha256(*secret, key.substr(hash + 1)).substr(0, 8));
}

Error InstanceManager::Do(const Context& ctx, const backend::PluginContext& pc,
                          const std::function<void(const InstancePtr&)>& fn) {
  Check(static_cast<bool>(fn), "fn cannot be nil");
  VT_ASSIGN_OR_RETURN(InstancePtr instance, Get(ctx, pc));
  fn(instance);
  return nullptr;
}

namespace {

class StandardManager final : public InstanceManager {
 public:
  StandardManager(std::shared_ptr<InstanceProvider> provider, Clock::duration dispose_delay)
      : provider_(std::move(provider)), dispose_ttl_(dispose_delay) {
    // Registered now, so that scrapes show both before the first instance.
    InstancesCreatedCounter();
    ActiveInstancesGauge();
  }

  Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pc) override {
    VT_ASSIGN_OR_RETURN(std::string key, provider_->GetKey(ctx, pc));
    SharedMutex& key_lock = locker_.For(key);
    std::optional<CachedInstance> seen;
    {
      ReaderLock read(key_lock);
      seen = Lookup(key);
    }
    // Checked without the lock: a rebuild for this key waits for no one.
    if (seen && !provider_->NeedsUpdate(ctx, pc, *seen)) return seen->instance;
    WriterLock write(key_lock);
    std::optional<CachedInstance> cached = Lookup(key);
    if (cached) {
      if (!provider_->NeedsUpdate(ctx, pc, *cached)) return cached->instance;
      Retire(key, std::move(cached->instance));
    }
    VT_ASSIGN_OR_RETURN(InstancePtr built, provider_->NewInstance(ctx, pc));
    InstancePtr instance = Holdable(std::move(built));
    {
      WriterLock l(map_mu_);
      cache_[key] = CachedInstance{pc, instance};
    }
    ActiveInstancesGauge().Inc();
    return instance;
  }

 private:
  std::optional<CachedInstance> Lookup(const std::string& key) {
    ReaderLock l(map_mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
  }

  // Removes the stale entry (so that it is never handed out or retired
  // again) and disposes of its instance once the delay has passed and the
  // requests still holding it are done.
  // REQUIRES: the key's write lock is held.
  void Retire(const std::string& key, InstancePtr old) {
    {
      WriterLock l(map_mu_);
      cache_.erase(key);
    }
    if (!DisposeWhenReleased(&disposer_, old, dispose_ttl_, [] { ActiveInstancesGauge().Dec(); })) {
      ActiveInstancesGauge().Dec();
    }
  }

  std::shared_ptr<InstanceProvider> provider_;
  Clock::duration dispose_ttl_;
  Locker locker_;
  SharedMutex map_mu_;
  std::unordered_map<std::string, CachedInstance> cache_ VT_GUARDED_BY(map_mu_);
  DelayedDisposer disposer_;  // last: its destructor runs pending disposals
};

}  // namespace

std::shared_ptr<InstanceManager> New(std::shared_ptr<InstanceProvider> provider,
                                     Clock::duration dispose_delay) {
  return std::make_shared<StandardManager>(std::move(provider), dispose_delay);
}

}  // namespace vt::instancemgmt
