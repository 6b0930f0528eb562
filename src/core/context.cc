/*
 * Contexts form a chain of immutable nodes. Value lookups walk it upward, while a cancellation
 * check goes straight to the CancelState that a node points at, if it has one. NewCancel creates
 * such a state, settles its deadline and registers a callback with the parent's state, which is
 * how a cancel travels down. Deadlines are enforced both by one background timer thread and by
 * Done, when a caller looks after the time has passed; whichever cancels first fixes the error.
 */
#include "core/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace vt {
namespace ctxdetail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;  // guarded by mu; set once
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // Set by NewCancel before the state is shared and not changed afterwards, so it is read without
  // mu.
  std::optional<Clock::time_point> deadline;
  // Registration in the parent's state, removed when this state dies.
  std::weak_ptr<CancelState> parent;
  // 0 means nothing to remove: ids start at 1, and Add returns 0 when it ran the callback itself.
  uint64_t parent_reg = 0;

  ~CancelState();

  // The first call wins; later ones leave err as it is. Setting done under mu keeps a waiter in
  // Sleep from missing the wake-up between its test and its wait. Callbacks are swapped out and
  // run after mu is released, because a child's callback locks this same mu to read err.
  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = why;
      done.store(true, std::memory_order_release);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
  }

  // Returns 0 when already cancelled (fn was run inline).
  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!done.load(std::memory_order_relaxed)) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  // An id that Cancel has already taken out is no longer in the map: erasing it does nothing, and
  // its callback still runs.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    callbacks.erase(id);
  }
};

// Keeps a long-lived parent from collecting callbacks for children that are gone.
CancelState::~CancelState() {
  if (auto p = parent.lock(); p && parent_reg) p->Remove(parent_reg);
}

// One link of the chain. A value node copies its parent's cancel pointer, a node from NewCancel
// has a new one, and a null pointer means that nothing can cancel it.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<CancelState> cancel;  // nearest cancellable ancestor (or self)
};

namespace {

// One thread that fires deadlines.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives past exit
    return *t;
  }
  // The new item may be due before the one Run is waiting for, so the thread is woken to look
  // again. Items stay queued until their time even if the context ends earlier; the weak pointer
  // keeps them from holding its state alive.
  void Schedule(Clock::time_point when, std::weak_ptr<CancelState> st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      q_.push(Item{when, std::move(st)});
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<CancelState> st;
    // Used through std::greater, this puts the earliest deadline on top of the queue.
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto when = q_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      auto st = q_.top().st.lock();
      q_.pop();
      if (st) {
        // Callbacks run by Cancel may create a context with a deadline and so enter Schedule,
        // which locks mu_. The reference is also dropped before relocking, so that a final
        // destructor does not run under mu_.
        l.unlock();
        st->Cancel(kDeadlineExceeded);
        st.reset();
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool thread_started_ = false;
};

std::pair<Context, CancelFunc> NewCancel(const std::shared_ptr<const Node>& parent_node,
                                         std::optional<Clock::time_point> deadline,
                                         Context (*make)(std::shared_ptr<const Node>)) {
  auto st = std::make_shared<CancelState>();
  const auto& parent_state = parent_node ? parent_node->cancel : nullptr;
  // A child asking for one hour under a parent with 30 ms left gets the parent's deadline.
  if (parent_state && parent_state->deadline &&
      (!deadline || *parent_state->deadline < *deadline)) {
    deadline = parent_state->deadline;
  }
  st->deadline = deadline;
  auto node = std::make_shared<Node>();
  node->parent = parent_node;
  node->cancel = st;
  if (parent_state) {
    std::weak_ptr<CancelState> weak = st;
    // The weak pointer keeps the parent from owning the child. The child takes over the parent's
    // err, so a parent's timeout reads as kDeadlineExceeded in the child too.
    uint64_t id = parent_state->Add([weak, parent_state_raw = parent_state.get()] {
      if (auto s = weak.lock()) {
        Error why;
        {
          std::lock_guard<std::mutex> l(parent_state_raw->mu);
          why = parent_state_raw->err;
        }
        s->Cancel(why);
      }
    });
    st->parent = parent_state;
    st->parent_reg = id;
  }
  if (deadline) {
    // A deadline already past is handled without the timer, so the new context is done on return.
    // If the parent has already cancelled st, this changes nothing.
    if (Clock::now() >= *deadline) {
      st->Cancel(kDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Schedule(*deadline, st);
    }
  }
  std::weak_ptr<CancelState> weak = st;
  // Holds the state weakly: once the contexts using it are gone, calling this does nothing.
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {make(std::move(node)), std::move(cancel)};
}

}  // namespace
}  // namespace ctxdetail

using ctxdetail::CancelState;
using ctxdetail::Node;

Context::Context() = default;

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return ctxdetail::NewCancel(parent.node_, std::nullopt,
                              [](std::shared_ptr<const Node> n) { return Context(std::move(n)); });
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent,
                                                     Clock::time_point deadline) {
  return ctxdetail::NewCancel(parent.node_, deadline,
                              [](std::shared_ptr<const Node> n) { return Context(std::move(n)); });
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context& parent) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;  // values only: no key, no cancel state
  return Context(std::move(node));
}

Context Context::WithValueErased(const void* key, std::shared_ptr<const void> value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->key = key;
  node->value = std::move(value);
  node->cancel = node_ ? node_->cancel : nullptr;
  return Context(std::move(node));
}

const void* Context::ValueErased(const void* key) const {
  // Going from the innermost node outward lets a newer value hide an older one. Nodes without a
  // value have a null key and are passed over.
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

// Unlike ValueErased, the result shares ownership, so the value can outlive the context.
std::shared_ptr<const void> Context::ValuePtrErased(const void* key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

bool Context::Done() const {
  if (!node_ || !node_->cancel) return false;
  const auto& st = node_->cancel;
  if (st->done.load(std::memory_order_acquire)) return true;
  // The timer thread may not have run yet. Cancelling here makes the expiry visible at once and
  // runs the callbacks on the caller's thread.
  if (st->deadline && Clock::now() >= *st->deadline) {
    st->Cancel(kDeadlineExceeded);
    return true;
  }
  return false;
}

Error Context::Err() const {
  if (!Done()) return Error();
  // Taken only after Done has returned, since Done may lock mu itself through Cancel.
  std::lock_guard<std::mutex> l(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  return node_->cancel->deadline;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (auto s = state_.lock(); s && id_) s->Remove(id_);
  state_.reset();
  id_ = 0;
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration r;
  if (!node_ || !node_->cancel) return r;
  Done();  // fires an expired deadline first
  r.id_ = node_->cancel->Add(std::move(fn));
  // An id of 0 means fn has already run, and the handle stays empty.
  if (r.id_) r.state_ = node_->cancel;
  return r;
}

Error Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (!node_ || !node_->cancel) {
    std::this_thread::sleep_until(until);
    return Error();
  }
  const auto& st = node_->cancel;
  std::unique_lock<std::mutex> l(st->mu);
  auto limit = until;
  // With 30 ms left, a sleep of 10 s waits only 30 ms; Done below then records the expiry even if
  // the timer has not.
  if (st->deadline && *st->deadline < limit) limit = *st->deadline;
  st->cv.wait_until(l, limit, [&] { return st->done.load(std::memory_order_acquire); });
  l.unlock();
  if (Done()) return Err();
  return Error();
}

}  // namespace vt
