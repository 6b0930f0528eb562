/*
 * Lets processes with the same query key share one run of a statement through the store. SharedDo
 * joins the key and, depending on the step it gets, decodes an answer, leads, or sleeps and joins
 * again. Lead runs the statement under a detached context while a Renewer thread keeps the lease,
 * then publishes the outcome or releases the lease. A single token identifies the call through all
 * these store operations. When the store fails, the query simply runs here.
 */
#include "sqlsource/sharedstore/shared_flight.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "core/crypto.h"
#include "core/mutex.h"

namespace vt::sqlsource::sharedstore {
namespace {

constexpr std::chrono::milliseconds kFirstPoll{5};
constexpr std::chrono::milliseconds kLongestPoll{50};

int64_t UnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The runner's lease renewal, on a thread of its own while the statement
// runs.
class Renewer {
 public:
  // The thread and the cancel callback each share ownership of the state, and keys and token are
  // copied. The store is held by plain pointer, so it must outlive the thread, which Stop joins.
  Renewer(const Context& ctx, SharedStore& store, const StoreKeys& keys, const std::string& token,
          CancelFunc cancel_statement)
      : state_(std::make_shared<State>()) {
    // Wakes the loop when this process's callers have all gone.
    reg_ = ctx.OnCancel([state = state_] {
      MutexLock l(state->mu);
      state->cv.NotifyAll();
    });
    try {
      thread_ = std::thread(
          [state = state_, ctx, &store, keys, token, cancel = std::move(cancel_statement)] {
            try {
              Loop(*state, ctx, store, keys, token, cancel);
            } catch (...) {
              // Renewals end; the lease lapses and a waiter may take over.
            }
          });
    } catch (const std::system_error&) {
      // No thread: no renewals, as above.
    }
  }
  Renewer(const Renewer&) = delete;
  Renewer& operator=(const Renewer&) = delete;

  // Stops renewing; returns whether the statement was cancelled because
  // nobody wanted its answer any more.
  bool Stop() {
    {
      MutexLock l(state_->mu);
      state_->stop = true;
      state_->cv.NotifyAll();
    }
    // Joined without the lock, since the loop needs it to see stop. After the join, abandoned can
    // no longer change.
    if (thread_.joinable()) thread_.join();
    reg_.Reset();
    MutexLock l(state_->mu);
    return state_->abandoned;
  }
  // Covers a run that throws; after an earlier Stop the thread is no longer joinable and this does
  // nothing more.
  ~Renewer() { Stop(); }

 private:
  struct State {
    Mutex mu;
    CondVar cv;
    bool stop VT_GUARDED_BY(mu) = false;
    bool abandoned VT_GUARDED_BY(mu) = false;
  };

  static void Loop(State& state, const Context& ctx, SharedStore& store, const StoreKeys& keys,
                   const std::string& token, const CancelFunc& cancel) {
    // The first sight of an ended context cuts the wait short for an immediate renewal. Done()
    // stays true from then on, so without this flag the loop would spin instead of waiting out
    // each interval.
    bool seen_gone = false;
    for (;;) {
      const Clock::time_point next = Clock::now() + store.options().renew_every;
      {
        MutexLock l(state.mu);
        // Done() only reads the context (it runs no callback), so asking
        // under this lock is safe.
        while (!state.stop && Clock::now() < next && (seen_gone || !ctx.Done())) {
          state.cv.WaitUntil(state.mu, next);
        }
        if (state.stop) return;
      }
      const bool gone = ctx.Done();
      seen_gone = seen_gone || gone;
      auto r = store.Renew(keys, token);
      // With callers still here, a failed renewal is ignored and tried again next round. Once they
      // have gone, a failure counts as nobody wanting the answer.
      if (gone && (!r.ok() || r->wanted == 0)) {
        {
          MutexLock l(state.mu);
          state.abandoned = true;
        }
        cancel();
        return;
      }
    }
  }

  std::shared_ptr<State> state_;
  Context::Registration reg_;
  std::thread thread_;
};

FlightOutcome Lead(const Context& ctx, SharedStore& store, const StoreKeys& keys,
                   const std::string& token, std::chrono::milliseconds answer_ttl,
                   const FlightRun& run) {
  // The statement must not end with this process's callers, as others may be waiting; only cancel
  // ends it early.
  auto [sctx, cancel] = Context::WithCancel(Context::WithoutCancel(ctx));
  FlightOutcome out;
  bool abandoned = false;
  {
    Renewer renewer(ctx, store, keys, token, cancel);
    out = run(sctx);
    // Stopped before the lease is given up below, so no renewal can follow the release or
    // publication.
    abandoned = renewer.Stop();
  }
  cancel();
  if (abandoned) {
    (void)store.Release(keys, token);
    return out;
  }
  const SharedStore::Options& o = store.options();
  // Errors are kept just for the handover time, not for the full answer_ttl.
  std::chrono::milliseconds ttl = out.err ? o.handover : answer_ttl;
  Result<std::string> bytes = EncodeAnswer(out.frames, out.err, UnixMillis() + ttl.count());
  // The marker replaces an answer that cannot be encoded or is too large, so that waiters run the
  // query themselves instead of polling on.
  if (!bytes.ok() || bytes->size() > o.max_entry_bytes) {
    ttl = o.handover;
    bytes = EncodeRunAlone(UnixMillis() + ttl.count());
  }
  (void)store.Publish(keys, token, *bytes, ttl);
  return out;
}

}  // namespace

FlightOutcome SharedDo(const Context& ctx, SharedStore& store, const StoreKeys& keys,
                       bool check_answer, std::chrono::milliseconds answer_ttl, FlightRun run,
                       FlightStats* stats) {
  FlightStats local;
  FlightStats& st = stats ? *stats : local;
  const std::string token = RandomHex(16);
  auto step = store.Join(keys, token, check_answer);
  std::chrono::milliseconds interval = kFirstPoll;
  for (;;) {
    // Also reached from later polls: a waiter that loses the store stops waiting and runs the
    // query without a lease.
    if (!step.ok()) {
      // No store to be had: as if none were configured.
      st.ran = true;
      return run(ctx);
    }
    switch (step->kind) {
      case SharedStore::Step::Kind::kAnswer: {
        auto answer = DecodeAnswer(step->answer);
        if (!answer.ok() || answer->kind == Answer::Kind::kRunAlone) {
          // The marker is a regular outcome; only undecodable bytes count as an error.
          if (!answer.ok()) CountError();
          st.ran = true;
          return run(ctx);
        }
        return FlightOutcome{std::move(answer->frames), answer->err};
      }
      case SharedStore::Step::Kind::kLeader:
        if (st.waited) {
          st.took_over = true;
          CountTakeover();
        }
        st.ran = true;
        return Lead(ctx, store, keys, token, answer_ttl, run);
      case SharedStore::Step::Kind::kWait:
        // Counted once per call, however many polls follow.
        if (!st.waited) {
          st.waited = true;
          CountLeaseWait();
        }
        break;
    }
    if (Error err = ctx.Sleep(interval)) {
      (void)store.Leave(keys, token);
      return FlightOutcome{{}, err};
    }
    // In whole milliseconds the sleeps run 5, 7, 10, 15, 22, 33, 49, then stay at 50.
    interval = std::min(kLongestPoll, interval * 3 / 2);
    // Asks for the answer even if check_answer was false: that flag rules out an answer kept from
    // before, while this one is what the call has waited for.
    step = store.Join(keys, token, true);
  }
}

}  // namespace vt::sqlsource::sharedstore
