// Instance management: one long-lived instance per data source (per key),
// built on first use and rebuilt when the data source's settings or the
// host configuration change.
//
// Managers are safe for concurrent use. Requests for different keys never
// wait for each other; requests for one key share that key's reader-writer
// lock, so an instance is built once even under concurrent first use. No
// lock is held while an instance serves a request.
//
// Disposal: an instance is disposed exactly once and is never handed out
// after its disposal. The standard manager removes a stale entry from its
// map when it schedules the disposal (5 s later, so that requests still
// holding the old instance can finish); the time-to-live manager disposes
// an entry when it removes it (replacement, expiry sweep), and extends an
// entry's life only while the entry is still the one cached.
#ifndef VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_MANAGER_H_
#define VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_MANAGER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"

namespace vt::instancemgmt {

// Anything the factory builds. An instance may also implement handler
// interfaces (found with dynamic_cast) and InstanceDisposer.
class Instance {
 public:
  virtual ~Instance() = default;
};
using InstancePtr = std::shared_ptr<Instance>;

// Implemented by instances that own resources (connection pools ...).
class InstanceDisposer {
 public:
  virtual ~InstanceDisposer() = default;
  virtual void Dispose() = 0;
};

struct CachedInstance {
  backend::PluginContext PluginContext;  // of the request that built it
  InstancePtr instance;
};

class InstanceProvider {
 public:
  virtual ~InstanceProvider() = default;
  virtual Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pc) = 0;
  virtual bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pc,
                           const CachedInstance& cached) = 0;
  virtual Result<InstancePtr> NewInstance(const Context& ctx, const backend::PluginContext& pc) = 0;
};

class InstanceManager {
 public:
  virtual ~InstanceManager() = default;
  virtual Result<InstancePtr> Get(const Context& ctx, const backend::PluginContext& pc) = 0;
  // Calls `fn` with the instance. REQUIRES: fn is set ("fn cannot be nil").
  Error Do(const Context& ctx, const backend::PluginContext& pc,
           const std::function<void(const InstancePtr&)>& fn);
};

// Clock of the time-to-live manager (replaceable in tests).
using NowFunc = std::function<Clock::time_point()>;

struct TTLOptions {
  Clock::duration ttl = std::chrono::hours(1);
  Clock::duration sweep_interval = std::chrono::hours(2);
  NowFunc now;  // steady clock when unset
};

// The standard manager: never evicts; replaced instances are disposed
// `dispose_delay` after their replacement started.
std::shared_ptr<InstanceManager> New(std::shared_ptr<InstanceProvider> provider,
                                     Clock::duration dispose_delay = std::chrono::seconds(5));

// The time-to-live manager: each use extends an instance's life by `ttl`;
// expired instances are evicted by a sweep every `sweep_interval` or by the
// next request for their key.
std::shared_ptr<InstanceManager> NewTTL(std::shared_ptr<InstanceProvider> provider,
                                        TTLOptions options = {});

// Chooses per request: the time-to-live manager (created once, on first
// use) when the request's configuration enables the feature toggle
// "ttlPluginInstanceManager", else the standard manager.
std::shared_ptr<InstanceManager> NewWrapper(
    std::shared_ptr<InstanceProvider> provider, std::shared_ptr<InstanceManager> standard,
    std::function<std::shared_ptr<InstanceManager>()> make_ttl);

inline constexpr std::string_view kTTLFeatureToggle = "ttlPluginInstanceManager";

// The instance key as written to logs. Keys end, after their last '#',
// with a fingerprint of the secure proxy's client private key (empty when
// none is configured). A non-empty fingerprint is replaced by 16 hex
// digits of an HMAC-SHA256 under a secret drawn at random once per
// process: records about one key still match, while no bytes of the
// private key (the fingerprint is too short to hash without a secret)
// reach a log.
std::string KeyForLog(std::string_view key);

}  // namespace vt::instancemgmt

#endif  // VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_MANAGER_H_
