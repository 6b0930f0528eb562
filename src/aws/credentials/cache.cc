#include "aws/credentials/cache.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <new>
#include <thread>

#include "core/format.h"
#include "core/mutex.h"
#include "core/panic.h"
#include "core/time.h"
#include "sdk/log/log.h"

namespace vt::aws {
namespace {

std::atomic<uint64_t> g_next_cache_id{1};
std::atomic<int64_t> g_live_snapshots{0};

// Refresh threads of one cache alive at once: the one in flight and one
// that was given up but has not returned yet.
constexpr int kMaxRefreshThreads = 2;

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

bool Usable(const CredentialsCache::Snapshot& s, SystemTime now) {
  return !s.usable_until || now < *s.usable_until;
}

// The error of a refresh whose provider threw. Building the text may itself
// run out of memory; the error made in advance stands in then.
Error ThrownError(std::exception_ptr thrown, const Error& out_of_memory) {
  try {
    try {
      std::rethrow_exception(thrown);
    } catch (const Panic& p) {
      return Errorf("failed to refresh cached credentials: the provider panicked: %s", p.what());
    } catch (const std::bad_alloc&) {
      return out_of_memory;
    } catch (const std::exception& e) {
      return Errorf("failed to refresh cached credentials: the provider threw: %s", e.what());
    } catch (...) {
      return Error::New("failed to refresh cached credentials: the provider threw");
    }
  } catch (...) {
    return out_of_memory;
  }
}

}  // namespace

// Shared by the cache and its refresh threads: a refresh thread holds it
// for as long as it runs, so the cache may be destroyed under it.
struct CredentialsCache::State {
  State(std::shared_ptr<CredentialsProvider> p, CredentialsCacheOptions o)
      : provider(std::move(p)),
        options(std::move(o)),
        id(g_next_cache_id.fetch_add(1, std::memory_order_relaxed)),
        timed_out(Errorf("failed to refresh cached credentials: no answer within %s: %w",
                         FormatDuration(options.refresh_timeout), kDeadlineExceeded)),
        out_of_memory(Error::New("failed to refresh cached credentials: out of memory")) {}

  // REQUIRES: no refresh in flight.
  Error StartRefresh(const std::shared_ptr<State>& self, SystemTime now) VT_REQUIRES(mu);
  // Ends the refresh in flight with the timeout error; what its thread
  // returns later is dropped.
  void GiveUp() VT_REQUIRES(mu);
  // The body of a refresh thread.
  void RunRefresh(uint64_t seq, Context ctx, CancelFunc cancel, SystemTime started_wall,
                  Clock::time_point started_at) noexcept VT_EXCLUDES(mu);
  // Publishes the end of refresh `seq`.
  void Finish(uint64_t seq, Result<CredentialValue> r, SystemTime fetched) VT_EXCLUDES(mu);
  // Wakes the waiters so they look at their contexts again.
  void WakeWaiters() VT_EXCLUDES(mu) {
    {
      MutexLock l(mu);
      ++wakeups;
    }
    cv.NotifyAll();
  }

  const std::shared_ptr<CredentialsProvider> provider;
  const CredentialsCacheOptions options;
  const uint64_t id;                 // tags this cache in the readers' thread slots
  const Error timed_out;             // made once: no allocation where it is used
  const Error out_of_memory;         // likewise
  std::atomic<uint64_t> version{1};  // changes whenever current does
  Mutex mu;
  CondVar cv;  // a refresh ended, or a waiter's context was cancelled
  std::shared_ptr<const Snapshot> current VT_GUARDED_BY(mu);
  bool refreshing VT_GUARDED_BY(mu) = false;
  uint64_t started VT_GUARDED_BY(mu) = 0;  // refreshes started; the last may be in flight
  uint64_t ended VT_GUARDED_BY(mu) = 0;    // the last refresh that ended or was given up
  Clock::time_point refresh_deadline VT_GUARDED_BY(mu);  // of the refresh in flight
  CancelFunc cancel_refresh VT_GUARDED_BY(mu);           // likewise
  int threads VT_GUARDED_BY(mu) = 0;                     // refresh threads alive
  uint64_t wakeups VT_GUARDED_BY(mu) = 0;                // WakeWaiters calls
  bool closed VT_GUARDED_BY(mu) = false;                 // the cache was destroyed
  // What the last refresh ended with: its keys (kept through Invalidate
  // for the callers that waited for them) or its error.
  std::shared_ptr<const Snapshot> last_fetched VT_GUARDED_BY(mu);
  Error last_error VT_GUARDED_BY(mu);
  // Guards calls of options.now() on refresh threads against the end of
  // the cache (a test's clock lives on its stack). Held only for a clock
  // reading.
  Mutex clock_mu;
  bool cache_alive VT_GUARDED_BY(clock_mu) = true;
  // The back-off after the last keys, which arrived stale; zero when they
  // did not.
  std::chrono::milliseconds stale_backoff VT_GUARDED_BY(mu){0};
};

CredentialsCache::CredentialsCache(std::shared_ptr<CredentialsProvider> provider,
                                   CredentialsCacheOptions options)
    : state_(std::make_shared<State>(std::move(provider), std::move(options))) {}

CredentialsCache::~CredentialsCache() {
  {
    MutexLock l(state_->clock_mu);
    state_->cache_alive = false;
  }
  CancelFunc cancel;
  {
    MutexLock l(state_->mu);
    state_->closed = true;
    cancel = std::move(state_->cancel_refresh);
    state_->cancel_refresh = nullptr;
    // The keys go now, not when the last refresh thread ends.
    state_->current = nullptr;
    state_->last_fetched = nullptr;
  }
  // Runs what the provider registered on its context, outside the lock; a
  // refresh thread that does not heed it ends on its own later.
  if (cancel) cancel();
}

const std::shared_ptr<CredentialsProvider>& CredentialsCache::provider() const {
  return state_->provider;
}

const CredentialsCache::Snapshot* CredentialsCache::Load() {
  State& st = *state_;
  const uint64_t v = st.version.load(std::memory_order_acquire);
  ReaderSlot& slot = t_slots[st.id % kReaderSlots];
  if (slot.cache_id == st.id && slot.version == v) return slot.snap.get();
  MutexLock l(st.mu);
  slot.cache_id = st.id;
  slot.version = st.version.load(std::memory_order_relaxed);
  slot.snap = st.current;
  return slot.snap.get();
}

Result<CredentialValue> CredentialsCache::Retrieve(const Context& ctx) {
  State& st = *state_;
  const Snapshot* snap = Load();
  const SystemTime now = st.options.now();
  // The common path: no lock, no shared write.
  if (snap && (!snap->refresh_at || now < *snap->refresh_at)) return snap->value;

  const bool usable = snap && Usable(*snap, now);
  uint64_t seq = 0;
  {
    MutexLock l(st.mu);
    if (st.refreshing && Clock::now() >= st.refresh_deadline) st.GiveUp();
    if (st.refreshing) {
      if (usable) return snap->value;  // a refresh is on its way; the old keys still work
    } else {
      // Someone may have refreshed since this thread looked.
      if (st.current && st.current.get() != snap &&
          (!st.current->refresh_at || now < *st.current->refresh_at)) {
        return st.current->value;
      }
      if (Error e = st.StartRefresh(state_, now)) {
        if (usable) return snap->value;
        return e;
      }
    }
    seq = st.started;
  }
  return Wait(ctx, seq);
}

Result<CredentialValue> CredentialsCache::Wait(const Context& ctx, uint64_t seq) {
  State& st = *state_;
  // The context is only asked outside the lock (asking may run code of the
  // caller's); a cancel wakes the wait through this callback. Registered
  // before the lock is taken, as it runs at once on a cancelled context.
  Context::Registration on_cancel = ctx.OnCancel([s = state_] { s->WakeWaiters(); });
  const std::optional<Clock::time_point> own_deadline = ctx.Deadline();
  uint64_t seen;
  {
    MutexLock l(st.mu);
    seen = st.wakeups;
  }
  std::shared_ptr<const Snapshot> fetched, current;
  Error error;
  for (;;) {
    if (Error e = ctx.Err()) return e;
    MutexLock l(st.mu);
    if (st.ended < seq) {
      const Clock::time_point now = Clock::now();
      if (now < st.refresh_deadline) {
        // A wake-up since `seen` (a cancel after the look above) skips the
        // wait: the context is asked again at once.
        if (st.wakeups == seen) {
          Clock::time_point until = st.refresh_deadline;
          if (own_deadline) until = std::min(until, *own_deadline);
          st.cv.WaitFor(st.mu,
                        std::max<Clock::duration>(until - now, std::chrono::milliseconds(1)));
        }
        seen = st.wakeups;
        continue;
      }
      st.GiveUp();
    }
    fetched = st.last_fetched;
    current = st.current;
    error = st.last_error;
    break;
  }
  if (fetched) return fetched->value;
  // Keys that are still valid outlive a failed or timed-out refresh.
  if (current && Usable(*current, st.options.now())) return current->value;
  if (error) return error;
  return Error::New("failed to refresh cached credentials");
}

Error CredentialsCache::State::StartRefresh(const std::shared_ptr<State>& self, SystemTime now) {
  if (threads >= kMaxRefreshThreads) {
    // Both threads are taken: one given up and still running, one more.
    return last_error ? last_error : timed_out;
  }
  const Clock::time_point t0 = Clock::now();
  const Clock::time_point deadline = t0 + options.refresh_timeout;
  auto [ctx, cancel] = Context::WithDeadline(Context::Background(), deadline);
  const uint64_t seq = started + 1;
  try {
    // Nothing on the thread may throw before RunRefresh: moves only.
    std::thread([self, seq, ctx = ctx, cancel = cancel, now, t0]() mutable {
      self->RunRefresh(seq, std::move(ctx), std::move(cancel), now, t0);
    }).detach();
  } catch (const std::exception& e) {
    cancel();
    return Errorf("failed to start a credentials refresh: %s", e.what());
  }
  started = seq;
  refreshing = true;
  refresh_deadline = deadline;
  cancel_refresh = cancel;
  ++threads;
  return nullptr;
}

void CredentialsCache::State::GiveUp() {
  refreshing = false;
  ended = started;
  cancel_refresh = nullptr;  // its context ends at the same deadline
  last_fetched = nullptr;
  last_error = timed_out;
  cv.NotifyAll();
}

void CredentialsCache::State::RunRefresh(uint64_t seq, Context ctx, CancelFunc cancel,
                                         SystemTime started_wall,
                                         Clock::time_point started_at) noexcept {
  Result<CredentialValue> r = out_of_memory;
  try {
    r = provider->Retrieve(ctx);
  } catch (...) {
    r = ThrownError(std::current_exception(), out_of_memory);
  }
  try {
    cancel();  // releases the deadline timer
  } catch (...) {
    // A callback the provider left on its context threw; the keys stand.
  }
  // The time of the fetch on the cache's clock while the cache lives; once
  // it is gone (the clock may have gone with it), counted from the start.
  SystemTime fetched =
      started_wall + std::chrono::duration_cast<SystemTime::duration>(Clock::now() - started_at);
  try {
    MutexLock l(clock_mu);
    if (cache_alive) fetched = options.now();
  } catch (...) {
  }
  try {
    Finish(seq, std::move(r), fetched);
  } catch (...) {
    // Out of memory while publishing: publish the error made in advance.
    Finish(seq, out_of_memory, fetched);
  }
}

void CredentialsCache::State::Finish(uint64_t seq, Result<CredentialValue> r, SystemTime fetched) {
  std::shared_ptr<Snapshot> fresh;
  if (r.ok()) {
    auto* raw = new Snapshot{std::move(r.value()), std::nullopt, std::nullopt};
    g_live_snapshots.fetch_add(1, std::memory_order_relaxed);
    // The deleter runs even when the control block cannot be allocated.
    fresh = std::shared_ptr<Snapshot>(raw, [](const Snapshot* s) {
      g_live_snapshots.fetch_sub(1, std::memory_order_relaxed);
      delete s;
    });
    fresh->refresh_at = RefreshAt(fresh->value, fetched, options.refresh_window);
    fresh->usable_until = fresh->value.expires;
  }
  // For the warning below, copied before the lock is taken.
  std::string source;
  std::optional<SystemTime> expires;
  if (fresh) {
    source = fresh->value.source;
    expires = fresh->value.expires;
  }
  std::chrono::milliseconds backoff{0};
  bool first_stale = false;
  {
    MutexLock l(mu);
    --threads;
    if (closed || ended >= seq) return;  // the cache is gone, or gave this refresh up
    refreshing = false;
    ended = seq;
    cancel_refresh = nullptr;
    if (fresh) {
      if (fresh->refresh_at && *fresh->refresh_at - fetched < options.stale_backoff_floor) {
        first_stale = stale_backoff.count() == 0;
        stale_backoff = first_stale ? options.stale_backoff_floor
                                    : std::min(stale_backoff * 2, options.stale_backoff_cap);
        stale_backoff = std::max(stale_backoff, std::chrono::milliseconds(1));
        backoff = stale_backoff;
        fresh->refresh_at = fetched + backoff;
        fresh->usable_until = *fresh->refresh_at + options.refresh_timeout;
      } else {
        stale_backoff = std::chrono::milliseconds(0);
      }
      current = fresh;
      last_fetched = std::move(fresh);
      version.fetch_add(1, std::memory_order_release);
      last_error = nullptr;
    } else {
      last_fetched = nullptr;
      last_error = r.error();
    }
    cv.NotifyAll();
  }
  if (first_stale) {
    // Once per run of stale answers; the back-off grows silently. The keys
    // are published: a failure to log changes nothing.
    try {
      log::Default().Warn(
          "credentials were expired or about to expire when fetched (is a clock off?); using "
          "them and fetching again after a back-off",
          {"source", source, "expiresIn", *expires - fetched, "retryIn", backoff});
    } catch (...) {
    }
  }
}

int64_t CredentialsCache::LiveSnapshots() {
  return g_live_snapshots.load(std::memory_order_relaxed);
}

void CredentialsCache::Invalidate() {
  State& st = *state_;
  MutexLock l(st.mu);
  st.current = nullptr;
  st.version.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<CredentialsCache> NewCredentialsCache(
    std::shared_ptr<CredentialsProvider> provider) {
  return std::make_shared<CredentialsCache>(std::move(provider));
}

}  // namespace vt::aws
