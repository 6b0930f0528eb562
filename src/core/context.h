// Context: an immutable chain carrying cancellation, a deadline and typed
// values through every request-scoped call, like a request context.
//
// Values are looked up by key identity (`ContextKey<T>` objects with static
// storage). Cancellation flows from parent to children; cancelling a child
// never affects its parent. An expired deadline cancels the context with
// `kDeadlineExceeded`; an explicit cancel with `kCanceled`.
//
// Thread-safety: a Context is an immutable value; copies may be used from
// any thread. Cancel functions may be called from any thread, any number of
// times.
//
// Callbacks (`OnCancel`) run on the thread that cancels: the caller of a
// cancel function, or the process's deadline timer when a deadline passes.
// They never run on a thread that only asks (`Done`, `Err`, `Deadline`,
// `Sleep`), so asking is safe under any lock. A callback must be short and
// must not block: it may run on the deadline timer, which fires every other
// deadline of the process.
#ifndef VT_CORE_CONTEXT_H_
#define VT_CORE_CONTEXT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace vt {

template <class T>
struct ContextKey {
  const char* name;
};

namespace ctxdetail {
struct CancelState;
struct Node;
// Deadlines still waiting in the process's timer (for tests).
size_t PendingDeadlines();
}  // namespace ctxdetail

using Clock = std::chrono::steady_clock;
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  // A child that is cancelled when `cancel` is called or the parent is.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled at `deadline` (the earlier of it and the
  // parent's deadline).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  // A child with the parent's values but neither its cancellation nor its
  // deadline: for work that must outlive the request that started it.
  static Context WithoutCancel(const Context& parent);

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithValueErased(&key, std::make_shared<T>(std::move(value)));
  }
  // The innermost value stored under `key`, or nullptr.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(ValueErased(&key));
  }
  template <class T>
  std::shared_ptr<const T> ValuePtr(const ContextKey<T>& key) const {
    return std::static_pointer_cast<const T>(ValuePtrErased(&key));
  }

  // True once cancelled or past the deadline. Runs no callback.
  bool Done() const;
  // Success while not cancelled; then kCanceled or kDeadlineExceeded (the
  // latter from the moment the deadline passes). Runs no callback.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context is cancelled (at once, on this thread,
  // when it already is; a deadline that has passed but not yet fired runs it
  // on the timer). The returned handle unregisters `fn` when destroyed or
  // reset: afterwards `fn` is not running and will not run, since Reset
  // waits for a run in progress on another thread.
  // REQUIRES: neither OnCancel nor Reset is called under a lock `fn` takes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<ctxdetail::CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // Sleeps for `d` or until cancelled. Returns success after a full sleep,
  // else the context's error.
  Error Sleep(Clock::duration d) const;

 private:
  explicit Context(std::shared_ptr<const ctxdetail::Node> node) : node_(std::move(node)) {}
  Context WithValueErased(const void* key, std::shared_ptr<const void> value) const;
  const void* ValueErased(const void* key) const;
  std::shared_ptr<const void> ValuePtrErased(const void* key) const;

  std::shared_ptr<const ctxdetail::Node> node_;
};

}  // namespace vt

#endif  // VT_CORE_CONTEXT_H_
