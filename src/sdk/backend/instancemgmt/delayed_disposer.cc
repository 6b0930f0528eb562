/*
 * Keeps tasks ordered by due time and lets one lazily started thread sleep until the earliest is
 * due.
 */
#include "sdk/backend/instancemgmt/delayed_disposer.h"

#include <vector>

namespace vt::instancemgmt {

DelayedDisposer::~DelayedDisposer() {
  {
    // Setting the flag under the mutex keeps the wakeup from falling between the worker's check
    // and its wait.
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
  // The new task may be due before the one the worker sleeps on.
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
    // Runs unlocked so that a task may itself call Schedule.
    l.unlock();
    task();
    l.lock();
  }
  // Stopping: run what is left so that no instance stays undisposed.
  auto rest = std::move(tasks_);
  l.unlock();
  for (auto& [when, task] : rest) task();
}

}  // namespace vt::instancemgmt
