// CredentialsCache: keeps the keys of a provider until shortly before they
// expire.
//
// Readers never wait on a refresh while the cached keys are still valid:
// the keys are published as an immutable snapshot behind an atomic plain
// pointer, so a read touches no shared counter and no lock. Replaced
// snapshots are kept until the cache is destroyed (keys are refreshed a few
// times an hour, so this is a few hundred bytes per refresh); that is what
// makes the plain pointer safe without reference counting. A refresh starts
// `refresh_window` before expiry; during that window the first caller
// refreshes and every other caller keeps using the old keys. Once the keys
// have expired (or before the first retrieval), callers wait for the single
// refresh in flight instead of starting their own; a waiting caller gives up
// when its context ends.
//
// Thread-safety: safe for concurrent use.
#ifndef VT_AWS_CREDENTIALS_CACHE_H_
#define VT_AWS_CREDENTIALS_CACHE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aws/credentials/provider.h"

namespace vt::aws {

struct CredentialsCacheOptions {
  // How long before expiry keys are refreshed.
  std::chrono::seconds refresh_window{300};
  // The wall clock (tests replace it).
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

class CredentialsCache final : public CredentialsProvider {
 public:
  explicit CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                            CredentialsCacheOptions options = {});
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;
  ~CredentialsCache() override = default;

  Result<CredentialValue> Retrieve(const Context& ctx) override;
  // Drops the cached keys; the next call retrieves afresh.
  void Invalidate();
  const std::shared_ptr<CredentialsProvider>& provider() const { return provider_; }

 private:
  struct Snapshot {
    CredentialValue value;
  };
  bool Fresh(const Snapshot& s, SystemTime now, bool within_window) const;
  Result<CredentialValue> Refresh(const Context& ctx);

  std::shared_ptr<CredentialsProvider> provider_;
  CredentialsCacheOptions options_;
  std::atomic<const Snapshot*> current_{nullptr};
  std::mutex mu_;                                           // guards everything below
  std::vector<std::unique_ptr<const Snapshot>> snapshots_;  // owns every published snapshot
  std::condition_variable cv_;
  bool refreshing_ = false;
  uint64_t generation_ = 0;
  Error last_error_;
};

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider);

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_CACHE_H_
