#include "sdk/instances/instancemgmt/delayed_disposer.h"

#include <vector>

namespace vt::instancemgmt {

DelayedDisposer::~DelayedDisposer() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DelayedDisposer::Schedule(Clock::duration delay, std::function<void()> task) {
  std::lock_guard<std::mutex> l(mu_);
  tasks_.emplace(Clock::now() + delay, std::move(task));
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  cv_.notify_all();
}

void DelayedDisposer::Run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stop_) break;
    if (tasks_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first > Clock::now()) {
      cv_.wait_until(l, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    tasks_.erase(first);
    l.unlock();
    task();
    l.lock();
  }
  // Stopping: run what is left so that no instance stays undisposed.
  auto rest = std::move(tasks_);
  l.unlock();
  for (auto& [when, task] : rest) task();
}

namespace {

// The disposal state of one holdable instance.
class HoldState {
 public:
  explicit HoldState(InstancePtr owner) : owner_(std::move(owner)) {}

  // The last holder let go of the handle.
  void Released() { Step(&HoldState::released_); }
  // The grace delay has passed.
  void Due() { Step(&HoldState::due_); }

  void SetAfter(std::function<void()> after) {
    std::lock_guard<std::mutex> l(mu_);
    after_ = std::move(after);
    retired_ = true;
  }

 private:
  void Step(bool HoldState::*flag) {
    InstancePtr owner;
    std::function<void()> after;
    {
      std::lock_guard<std::mutex> l(mu_);
      this->*flag = true;
      // An instance released without being retired is one whose cache went
      // away (the process is ending): it is not disposed.
      if (!released_ || !due_ || !retired_ || !owner_) return;
      owner = std::move(owner_);
      after = std::move(after_);
    }
    dynamic_cast<InstanceDisposer*>(owner.get())->Dispose();
    if (after) after();
  }

  std::mutex mu_;
  InstancePtr owner_;  // the factory's object; dropped once disposed
  std::function<void()> after_;
  bool retired_ = false;
  bool released_ = false;
  bool due_ = false;
};

// The deleter of a handle: runs when its last holder lets go.
struct ReleaseHold {
  std::shared_ptr<HoldState> state;
  void operator()(Instance*) const { state->Released(); }
};

}  // namespace

InstancePtr Holdable(InstancePtr instance) {
  if (dynamic_cast<InstanceDisposer*>(instance.get()) == nullptr) return instance;
  Instance* raw = instance.get();
  return InstancePtr(raw, ReleaseHold{std::make_shared<HoldState>(std::move(instance))});
}

bool DisposeWhenReleased(DelayedDisposer* disposer, const InstancePtr& handle,
                         Clock::duration delay, std::function<void()> after) {
  const ReleaseHold* hold = std::get_deleter<ReleaseHold>(handle);
  if (hold == nullptr) return false;
  std::shared_ptr<HoldState> state = hold->state;
  state->SetAfter(std::move(after));
  if (delay <= Clock::duration::zero() || disposer == nullptr) {
    state->Due();
  } else {
    disposer->Schedule(delay, [state] { state->Due(); });
  }
  return true;
}

}  // namespace vt::instancemgmt
