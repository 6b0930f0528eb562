#include "aws/credentials/cache.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/format.h"

namespace vt::aws {
namespace {

std::atomic<uint64_t> g_next_cache_id{1};
std::atomic<int64_t> g_live_snapshots{0};

// What one thread last read from one cache. Slots are picked by cache id;
// two caches that share a slot take turns in it (a miss costs one lock).
struct ReaderSlot {
  uint64_t cache_id = 0;
  uint64_t version = 0;
  std::shared_ptr<const CredentialsCache::Snapshot> snap;
};
constexpr size_t kReaderSlots = 8;
thread_local std::array<ReaderSlot, kReaderSlots> t_slots;

// How long before expiry keys are refreshed: the window, or half the
// lifetime of keys that live shorter than twice the window.
std::optional<SystemTime> RefreshAt(const CredentialValue& v, SystemTime fetched,
                                    std::chrono::seconds window) {
  if (!v.expires) return std::nullopt;
  SystemTime::duration lifetime = std::max(*v.expires - fetched, SystemTime::duration::zero());
  SystemTime::duration margin = std::min<SystemTime::duration>(
      std::chrono::duration_cast<SystemTime::duration>(window), lifetime / 2);
  return *v.expires - margin;
}

}  // namespace

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                   CredentialsCacheOptions options)
    : provider_(std::move(provider)),
      options_(std::move(options)),
      id_(g_next_cache_id.fetch_add(1, std::memory_order_relaxed)) {}

CredentialsCache::~CredentialsCache() {
  CancelFunc cancel;
  std::thread worker;
  {
    MutexLock l(mu_);
    cancel = cancel_refresh_;
    worker = std::move(worker_);
  }
  if (cancel) cancel();
  if (worker.joinable()) worker.join();
}

bool CredentialsCache::Valid(const Snapshot& s, SystemTime now) {
  return !s.value.expires || now < *s.value.expires;
}

const CredentialsCache::Snapshot* CredentialsCache::Load() {
  const uint64_t v = version_.load(std::memory_order_acquire);
  ReaderSlot& slot = t_slots[id_ % kReaderSlots];
  if (slot.cache_id == id_ && slot.version == v) return slot.snap.get();
  MutexLock l(mu_);
  slot.cache_id = id_;
  slot.version = version_.load(std::memory_order_relaxed);
  slot.snap = current_;
  return slot.snap.get();
}

Result<CredentialValue> CredentialsCache::Retrieve(const Context& ctx) {
  const Snapshot* snap = Load();
  SystemTime now = options_.now();
  // The common path: no lock, no shared write.
  if (snap && (!snap->refresh_at || now < *snap->refresh_at)) return snap->value;

  const bool usable = snap && Valid(*snap, now);
  MutexLock l(mu_);
  if (refreshing_) {
    if (usable) return snap->value;  // a refresh is on its way; the old keys still work
  } else {
    // Someone may have refreshed since this thread looked.
    if (current_ && current_.get() != snap &&
        (!current_->refresh_at || options_.now() < *current_->refresh_at)) {
      return current_->value;
    }
    if (Error e = StartRefresh()) {
      if (usable) return snap->value;
      return e;
    }
  }

  // Wait for the refresh in flight, up to this caller's own deadline or
  // cancellation; the refresh itself goes on.
  const uint64_t gen = generation_;
  while (generation_ == gen) {
    if (Error e = ctx.Err()) return e;
    Clock::duration wait = std::chrono::milliseconds(20);
    if (auto d = ctx.Deadline()) wait = std::clamp(*d - Clock::now(), Clock::duration(0), wait);
    cv_.WaitFor(mu_, wait);
  }
  if (last_fetched_) return last_fetched_->value;
  // Keys that are still valid outlive a failed early refresh.
  if (usable) return snap->value;
  if (last_error_) return last_error_;
  return Error::New("failed to refresh cached credentials");
}

Error CredentialsCache::StartRefresh() {
  // A previous refresh has published its result; its thread is ending.
  if (worker_.joinable()) worker_.join();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), options_.refresh_timeout);
  try {
    worker_ = std::thread([this, ctx = ctx, cancel = cancel] { RunRefresh(ctx, cancel); });
  } catch (const std::system_error& e) {
    cancel();
    return Errorf("failed to start a credentials refresh: %s", e.what());
  }
  refreshing_ = true;
  cancel_refresh_ = cancel;
  return nullptr;
}

void CredentialsCache::RunRefresh(Context ctx, CancelFunc cancel) {
  Result<CredentialValue> r = provider_->Retrieve(ctx);
  cancel();  // releases the deadline timer
  const SystemTime fetched = options_.now();
  std::shared_ptr<const Snapshot> fresh;
  if (r.ok()) {
    std::optional<SystemTime> at = RefreshAt(r.value(), fetched, options_.refresh_window);
    g_live_snapshots.fetch_add(1, std::memory_order_relaxed);
    fresh = std::shared_ptr<const Snapshot>(
        new Snapshot{std::move(r.value()), at}, [](const Snapshot* s) {
          g_live_snapshots.fetch_sub(1, std::memory_order_relaxed);
          delete s;
        });
  }
  {
    MutexLock l(mu_);
    refreshing_ = false;
    ++generation_;
    cancel_refresh_ = nullptr;
    last_fetched_ = fresh;
    if (fresh) {
      current_ = std::move(fresh);
      version_.fetch_add(1, std::memory_order_release);
      last_error_ = nullptr;
    } else {
      last_error_ = r.error();
    }
  }
  cv_.NotifyAll();
}

int64_t CredentialsCache::LiveSnapshots() {
  return g_live_snapshots.load(std::memory_order_relaxed);
}

void CredentialsCache::Invalidate() {
  MutexLock l(mu_);
  current_ = nullptr;
  version_.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider) {
  return std::make_shared<CredentialsCache>(std::move(provider));
}

}  // namespace vt::aws
