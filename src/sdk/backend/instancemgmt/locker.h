// A table of reader-writer locks, one per key, created on first use and
// never removed (the number of keys is the number of data sources).
//
// Thread-safety: safe for concurrent use.
#ifndef VT_SDK_BACKEND_INSTANCEMGMT_LOCKER_H_
#define VT_SDK_BACKEND_INSTANCEMGMT_LOCKER_H_

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace vt::instancemgmt {

class Locker {
 public:
  // The lock of `key`; the reference stays valid for the Locker's life.
  std::shared_mutex& For(const std::string& key) {
    std::lock_guard<std::mutex> l(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_unique<std::shared_mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> locks_;
};

}  // namespace vt::instancemgmt

#endif  // VT_SDK_BACKEND_INSTANCEMGMT_LOCKER_H_
