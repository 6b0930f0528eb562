/*
 * Queues callers by size and admits them from the front, then applies two such queues to each gRPC
 * call. Reserve takes a provisional share before the message is read, Received swaps it for the
 * real size and may queue again for the large budget, and the Pass destructor returns both shares.
 */
#include "sdk/transport/request_budget.h"

#include <algorithm>
#include <chrono>

namespace vt::transport {

int64_t RequestBudget::Acquire(int64_t bytes, const std::function<bool()>& cancelled) {
  mu_.Lock();
  auto me = waiting_.insert(waiting_.end(), bytes);
  // `cancelled` is the caller's code: it is asked with the lock released,
  // once after each wake-up, and the budget is looked at again before the
  // next wait (a release while it was asked is not missed).
  bool asked = false;
  for (;;) {
    // Only the front entry may enter, so small requests cannot starve a big one. With budget 10
    // and 6 in use, a 6 waits; at zero in use even 50 enters.
    if (me == waiting_.begin() && (in_use_ == 0 || in_use_ + bytes <= budget_)) {
      waiting_.erase(me);
      in_use_ += bytes;
      mu_.Unlock();
      // The next in line may fit too.
      cv_.NotifyAll();
      return bytes;
    }
    if (!asked) {
      mu_.Unlock();
      const bool gave_up = cancelled();
      mu_.Lock();
      if (gave_up) {
        waiting_.erase(me);
        mu_.Unlock();
        // Leaving may expose a new front entry that already fits.
        cv_.NotifyAll();
        return 0;
      }
      asked = true;
      continue;
    }
    // Cancellation does not signal cv_, so the timeout bounds how late it is noticed.
    cv_.WaitFor(mu_, std::chrono::milliseconds(100));
    asked = false;
  }
}

void RequestBudget::Release(int64_t bytes) { Adjust(-bytes); }

void RequestBudget::Adjust(int64_t delta) {
  {
    MutexLock l(mu_);
    in_use_ += delta;
  }
  cv_.NotifyAll();
}

size_t RequestBudget::Waiting() {
  MutexLock l(mu_);
  return waiting_.size();
}

namespace {

// Never below 1, because Reserve reads an acquired 0 as giving up. Received 8 MiB with largest 16
// MiB gives 4 MiB.
int64_t ReadReservation(int64_t received, int64_t largest) {
  int64_t r = largest > 0 ? largest : 1;
  if (received > 0) r = std::min(r, std::max<int64_t>(received / 2, 1));
  return r;
}

}  // namespace

RequestGate::RequestGate(int64_t received, int64_t largest, int64_t large)
    : reserve_(ReadReservation(received, largest)),
      received_(received),
      large_(large),
      bound_received_(received > 0),
      bound_large_(large > 0) {}

RequestGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  if (received_ > 0) gate_->received_.Release(received_);
  if (large_ > 0) gate_->large_.Release(large_);
}

bool RequestGate::Reserve(grpc::ServerContext* sc, Pass* pass) {
  if (!bound_received_) return true;
  pass->received_ = received_.Acquire(reserve_, [sc] { return sc->IsCancelled(); });
  return pass->received_ > 0;
}

void RequestGate::Received(grpc::ServerContext* sc, int64_t bytes, bool runs, Pass* pass) {
  if (bound_received_) {
    // A negative difference frees bytes and wakes waiters; a positive one may exceed the budget.
    received_.Adjust(bytes - pass->received_);
    pass->received_ = bytes;
  }
  if (runs && bound_large_ && bytes >= kLargeRequestBytes) {
    // A cancelled wait leaves 0 here, so the destructor releases nothing.
    pass->large_ = large_.Acquire(bytes, [sc] { return sc->IsCancelled(); });
  }
}

grpc::Status RequestGate::Ended(grpc::ServerContext* sc) {
  if (sc->deadline() <= std::chrono::system_clock::now()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "the call's deadline passed before its request was read");
  }
  return grpc::Status(grpc::StatusCode::CANCELLED, "the call ended before its request was read");
}

}  // namespace vt::transport
