// CredentialsCache: keeps the keys of a provider until shortly before they
// expire.
//
// Reading. Keys are published as immutable snapshots. Each reading thread
// keeps a reference to the snapshot it last saw, tagged with the cache's
// version counter, so the common read checks one atomic counter that only
// refreshes write and copies the keys: no lock and no written shared cache
// line. A replaced snapshot is freed once no thread holds it any more (a
// thread lets go of it the next time it reads the cache, or when it ends;
// each thread holds at most a few snapshots of caches it no longer reads).
//
// Refreshing. Keys are refreshed when less than
// min(refresh_window, half their lifetime) is left, the lifetime counted
// from when they were fetched: keys that live shorter than twice the window
// are refreshed at half-life, once per lifetime, instead of on every call.
// A refresh runs on a thread and a context of its own (limited to
// `refresh_timeout`, without the values of any caller's context), so that
// no caller's deadline, cancellation or per-request HTTP middlewares (HAR
// capture, forwarded headers) reach it. While the keys are still valid
// the caller that starts the refresh waits for it (and keeps the old keys
// if it fails) and every other caller keeps the old keys. Once the keys
// have expired (or before the first retrieval), callers wait for the one
// refresh in flight; each waiter gives up at its own deadline or
// cancellation with its context's error, and the refresh goes on for the
// others.
//
// Thread-safety: safe for concurrent use. The destructor cancels a refresh
// in flight and waits for it; no call may be in progress then.
#ifndef VT_AWS_CREDENTIALS_CACHE_H_
#define VT_AWS_CREDENTIALS_CACHE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "aws/credentials/provider.h"
#include "core/mutex.h"

namespace vt::aws {

struct CredentialsCacheOptions {
  // How long before expiry keys are refreshed (at most half their
  // lifetime).
  std::chrono::seconds refresh_window{300};
  // Limit of one refresh.
  std::chrono::milliseconds refresh_timeout{30000};
  // The wall clock (tests replace it).
  std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

class CredentialsCache final : public CredentialsProvider {
 public:
  explicit CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                            CredentialsCacheOptions options = {});
  CredentialsCache(const CredentialsCache&) = delete;
  CredentialsCache& operator=(const CredentialsCache&) = delete;
  ~CredentialsCache() override;

  Result<CredentialValue> Retrieve(const Context& ctx) override;
  // Drops the cached keys; the next call retrieves afresh.
  void Invalidate();
  const std::shared_ptr<CredentialsProvider>& provider() const { return provider_; }
  // Snapshots of all caches not yet freed (tests watch it).
  static int64_t LiveSnapshots();

  struct Snapshot {
    CredentialValue value;
    // When a refresh is due; absent for keys that never expire.
    std::optional<SystemTime> refresh_at;
  };

 private:
  // The current snapshot as this thread holds it (null when none); valid
  // until this thread reads the cache again.
  const Snapshot* Load();
  // REQUIRES: mu_ held, no refresh in flight.
  Error StartRefresh() VT_REQUIRES(mu_);
  void RunRefresh(Context ctx, CancelFunc cancel);
  static bool Valid(const Snapshot& s, SystemTime now);

  std::shared_ptr<CredentialsProvider> provider_;
  CredentialsCacheOptions options_;
  const uint64_t id_;                 // tags this cache in the readers' thread slots
  std::atomic<uint64_t> version_{1};  // changes whenever current_ does
  Mutex mu_;
  std::shared_ptr<const Snapshot> current_ VT_GUARDED_BY(mu_);
  CondVar cv_;  // a refresh ended
  bool refreshing_ VT_GUARDED_BY(mu_) = false;
  uint64_t generation_ VT_GUARDED_BY(mu_) = 0;  // refreshes ended
  // What the last refresh ended with: its keys (kept through Invalidate
  // for the callers that waited for them) or its error.
  std::shared_ptr<const Snapshot> last_fetched_ VT_GUARDED_BY(mu_);
  Error last_error_ VT_GUARDED_BY(mu_);
  CancelFunc cancel_refresh_ VT_GUARDED_BY(mu_);
  std::thread worker_ VT_GUARDED_BY(mu_);
};

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider);

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_CACHE_H_
