// Test helpers for code that waits: a run that must end in bounded time,
// and cancels that land on a given instant.
//
// A deadlock cannot be joined, so a run that does not end is reported and
// the test binary ends at once instead of hanging until ctest's timeout.
#ifndef VT_CORE_TESTING_BOUNDED_H_
#define VT_CORE_TESTING_BOUNDED_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "core/context.h"

namespace vt::testing {

// Runs `fn` on a thread of its own and waits up to `bound` for it. A run
// that does not end in time fails the test; `unblock` (if given) is then
// called to let it end, and when even that does not help the process ends
// here with a message naming the deadlock.
inline void RunBounded(std::chrono::milliseconds bound, const std::function<void()>& fn,
                       const std::function<void()>& unblock = {}) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  std::thread t([&] {
    fn();
    done.set_value();
  });
  if (ended.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "did not end within " << bound.count() << " ms";
    if (unblock) unblock();
    if (!unblock || ended.wait_for(bound) != std::future_status::ready) {
      std::fprintf(stderr, "deadlock: still blocked after %lld ms\n",
                   static_cast<long long>(bound.count()));
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  t.join();
}

// A thread that calls `cancel` at `when`, so that a cancel lands on the
// same instant as the deadlines around it. Join it before `cancel`'s
// context goes.
inline std::thread CancelAt(Clock::time_point when, CancelFunc cancel) {
  return std::thread([when, cancel = std::move(cancel)] {
    std::this_thread::sleep_until(when);
    cancel();
  });
}

}  // namespace vt::testing

#endif  // VT_CORE_TESTING_BOUNDED_H_
