// Runs disposal tasks after a delay on one background thread.
//
// Thread-safety: Schedule may be called from any thread. The destructor
// runs every pending task at once and joins the thread.
#ifndef VT_SDK_INSTANCES_INSTANCEMGMT_DELAYED_DISPOSER_H_
#define VT_SDK_INSTANCES_INSTANCEMGMT_DELAYED_DISPOSER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "sdk/instances/instancemgmt/instance_manager.h"

namespace vt::instancemgmt {

class DelayedDisposer {
 public:
  DelayedDisposer() = default;
  ~DelayedDisposer();
  DelayedDisposer(const DelayedDisposer&) = delete;
  DelayedDisposer& operator=(const DelayedDisposer&) = delete;

  void Schedule(Clock::duration delay, std::function<void()> task);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;  // started on first Schedule
};

// Disposal that waits for the requests holding an instance.
//
// The cache stores and hands out the handle `Holdable` makes: every copy of
// it, and every pointer cast from it, is one holder (the cache's own copy
// included). Once retired, the instance is disposed when both its grace
// delay has passed and its last holder has released it, whichever comes
// last, so that a request that started on it (a query polling for minutes,
// say) is never left with closed pools. Disposal then runs on the thread
// that released the last holder, or on the disposer's thread.

// The handle for `instance`; instances that do not implement
// InstanceDisposer are returned as they are (there is nothing to wait for).
InstancePtr Holdable(InstancePtr instance);

// Disposes of `handle`'s instance (then calls `after`) once `delay` has
// passed and every holder has released it. A zero delay schedules nothing;
// otherwise the delay runs on `disposer`. Returns false, doing nothing,
// when `handle` was not made by Holdable (the caller disposes of it).
// REQUIRES: called at most once per instance; the caller drops its own
// copies of the handle (the cache entry included) afterwards.
bool DisposeWhenReleased(DelayedDisposer* disposer, const InstancePtr& handle,
                         Clock::duration delay, std::function<void()> after);

}  // namespace vt::instancemgmt

#endif  // VT_SDK_INSTANCES_INSTANCEMGMT_DELAYED_DISPOSER_H_
