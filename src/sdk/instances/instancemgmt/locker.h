// A table of reader-writer locks, one per key, created on first use and
// never removed (the number of keys is the number of data sources).
//
// Thread-safety: safe for concurrent use.
#ifndef VT_SDK_INSTANCES_INSTANCEMGMT_LOCKER_H_
#define VT_SDK_INSTANCES_INSTANCEMGMT_LOCKER_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "core/mutex.h"

namespace vt::instancemgmt {

class Locker {
 public:
  // The lock of `key`; the reference stays valid for the Locker's life.
  SharedMutex& For(const std::string& key) {
    MutexLock l(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<SharedMutex>();
    return *slot;
  }

 private:
  Mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<SharedMutex>> locks_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::instancemgmt

#endif  // VT_SDK_INSTANCES_INSTANCEMGMT_LOCKER_H_
