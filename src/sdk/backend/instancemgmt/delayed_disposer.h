// Runs disposal tasks after a delay on one background thread.
//
// Thread-safety: Schedule may be called from any thread. The destructor
// runs every pending task at once and joins the thread.
#ifndef VT_SDK_BACKEND_INSTANCEMGMT_DELAYED_DISPOSER_H_
#define VT_SDK_BACKEND_INSTANCEMGMT_DELAYED_DISPOSER_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"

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

}  // namespace vt::instancemgmt

#endif  // VT_SDK_BACKEND_INSTANCEMGMT_DELAYED_DISPOSER_H_
