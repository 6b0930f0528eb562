#include "aws/credentials/cache.h"

namespace vt::aws {

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                   CredentialsCacheOptions options)
    : provider_(std::move(provider)), options_(std::move(options)) {}

bool CredentialsCache::Fresh(const Snapshot& s, SystemTime now, bool within_window) const {
  if (!s.value.expires) return true;
  SystemTime limit = *s.value.expires;
  if (within_window) limit -= options_.refresh_window;
  return now < limit;
}

Result<CredentialValue> CredentialsCache::Retrieve(const Context& ctx) {
  const Snapshot* snap = current_.load(std::memory_order_acquire);
  SystemTime now = options_.now();
  if (snap && Fresh(*snap, now, true)) return snap->value;  // the common, lock-free path

  // Still valid but inside the refresh window: one caller refreshes, the
  // others keep the old keys.
  const bool usable = snap && Fresh(*snap, now, false);
  std::unique_lock<std::mutex> lock(mu_);
  if (refreshing_) {
    if (usable) return snap->value;
    // Wait for the refresh in flight, waking up to check the context.
    const uint64_t gen = generation_;
    while (refreshing_ && generation_ == gen) {
      if (Error e = ctx.Err()) return e;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    const Snapshot* fresh = current_.load(std::memory_order_acquire);
    if (fresh && Fresh(*fresh, options_.now(), false)) return fresh->value;
    if (last_error_) return last_error_;
    return Error::New("failed to refresh cached credentials");
  }
  // Someone may have refreshed while we waited for the lock.
  const Snapshot* again = current_.load(std::memory_order_acquire);
  if (again && again != snap && Fresh(*again, options_.now(), true)) return again->value;
  refreshing_ = true;
  lock.unlock();

  Result<CredentialValue> r = provider_->Retrieve(ctx);

  lock.lock();
  refreshing_ = false;
  ++generation_;
  if (r.ok()) {
    snapshots_.push_back(std::make_unique<const Snapshot>(Snapshot{r.value()}));
    current_.store(snapshots_.back().get(), std::memory_order_release);
    last_error_ = nullptr;
  } else {
    last_error_ = r.error();
  }
  cv_.notify_all();
  lock.unlock();
  // Keys that are still valid outlive a failed early refresh.
  if (!r.ok() && usable) return snap->value;
  return r;
}

void CredentialsCache::Invalidate() { current_.store(nullptr, std::memory_order_release); }

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider) {
  return std::make_shared<CredentialsCache>(std::move(provider));
}

}  // namespace vt::aws
