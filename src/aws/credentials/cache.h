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
// refresh in flight.
//
// Waiting is bounded. Each waiter gives up at its own deadline or
// cancellation with its context's error, and the refresh goes on for the
// others. No waiter waits past the refresh's own limit, even without a
// deadline and even when the provider ignores its context: the refresh is
// then given up, and its waiters get the old keys while they are still
// valid, else a timeout error (wrapping kDeadlineExceeded). What a given-up
// refresh returns later is dropped. At most two refresh threads of one
// cache run at a time (one in flight, one given up); while a given-up
// thread still runs beside a second one, no third starts.
//
// Failures. Whatever a provider throws (a Panic, std::bad_alloc, any other
// exception) becomes the error of that refresh; it never ends the process.
//
// Keys that arrive stale. Keys that are already expired when fetched, or
// whose refresh would come sooner than `stale_backoff_floor` after the
// fetch (a clock that is off from the provider's, a source that hands out
// old keys), are kept and used: under clock skew they may still work. They
// are fetched again after a back-off that starts at the floor and doubles
// with each stale answer in a row up to `stale_backoff_cap`; until then
// every caller gets them, and they serve one refresh limit past that point
// if the next refresh fails. One warning is logged per run of stale
// answers.
//
// Thread-safety: safe for concurrent use. The destructor cancels a refresh
// in flight and returns at once: the refresh thread owns what it writes and
// ends on its own, however long its provider takes. No call may be in
// progress when the cache is destroyed.
#ifndef VT_AWS_CREDENTIALS_CACHE_H_
#define VT_AWS_CREDENTIALS_CACHE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "aws/credentials/provider.h"

namespace vt::aws {

struct CredentialsCacheOptions {
  // How long before expiry keys are refreshed (at most half their
  // lifetime).
  std::chrono::seconds refresh_window{300};
  // Limit of one refresh, and of every wait for it.
  std::chrono::milliseconds refresh_timeout{30000};
  // First and longest wait before keys that arrived stale are fetched
  // again.
  std::chrono::milliseconds stale_backoff_floor{1000};
  std::chrono::milliseconds stale_backoff_cap{300000};
  // The wall clock (tests replace it). It may refer to what lives as long
  // as the cache: a refresh thread that outlives the cache no longer calls
  // it (the cache's destructor waits for a reading in progress).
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
  const std::shared_ptr<CredentialsProvider>& provider() const;
  // Snapshots of all caches not yet freed (tests watch it).
  static int64_t LiveSnapshots();

  struct Snapshot {
    CredentialValue value;
    // When a refresh is due; absent for keys that never expire.
    std::optional<SystemTime> refresh_at;
    // Until when the keys serve callers while a refresh is in flight or
    // after one failed: their expiry, or for keys that arrived stale the
    // end of the refresh that follows their back-off. Absent for keys that
    // never expire.
    std::optional<SystemTime> usable_until;
  };
  // What the cache shares with its refresh threads (cache.cc).
  struct State;

 private:
  // The current snapshot as this thread holds it (null when none); valid
  // until this thread reads the cache again.
  const Snapshot* Load();
  // Waits for refresh number `seq` to end (or be given up), within the
  // caller's deadline and the refresh's limit.
  Result<CredentialValue> Wait(const Context& ctx, uint64_t seq);

  std::shared_ptr<State> state_;
};

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider);

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_CACHE_H_
