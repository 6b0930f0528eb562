#include "core/context.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vt {
namespace ctxdetail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;           // wakes Sleep when the state is cancelled
  std::condition_variable callback_cv;  // wakes Remove when a running callback returns
  std::atomic<bool> done{false};
  Error err;  // guarded by mu; set once
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  // The callback being run by Cancel, and on which thread (guarded by mu).
  uint64_t running_id = 0;
  std::thread::id running_on;
  std::optional<Clock::time_point> deadline;
  uint64_t timer_seq = 0;  // the deadline's entry in the timer; 0 when none
  // Registration in the parent's state, removed when this state dies.
  std::weak_ptr<CancelState> parent;
  uint64_t parent_reg = 0;

  ~CancelState();

  bool Expired() const { return deadline && Clock::now() >= *deadline; }

  // Runs on the thread that cancels (the caller of a cancel function, or the
  // deadline timer), never on one that only asks whether the state is done.
  // No lock is held while a callback runs.
  void Cancel(Error why);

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

  // After it returns, the callback `id` has either been dropped unrun or
  // has finished running, unless it is this thread that runs it.
  void Remove(uint64_t id) {
    std::unique_lock<std::mutex> l(mu);
    if (callbacks.erase(id)) return;
    const auto self = std::this_thread::get_id();
    callback_cv.wait(l, [&] { return running_id != id || running_on == self; });
  }
};

namespace {

// One thread that fires deadlines. Entries of states that were cancelled or
// destroyed before their deadline leave the queue at once, so the queue
// holds only deadlines still to come.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: lives past exit
    return *t;
  }
  // Returns the entry's number, for Unschedule.
  uint64_t Schedule(Clock::time_point when, std::weak_ptr<CancelState> st) {
    uint64_t seq;
    bool first;
    {
      std::lock_guard<std::mutex> l(mu_);
      seq = ++seq_;
      first = q_.empty() || when < q_.begin()->first.when;
      q_.emplace(Key{when, seq}, std::move(st));
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    if (first) cv_.notify_one();
    return seq;
  }
  void Unschedule(Clock::time_point when, uint64_t seq) {
    std::lock_guard<std::mutex> l(mu_);
    q_.erase(Key{when, seq});
  }
  size_t Pending() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  struct Key {
    Clock::time_point when;
    uint64_t seq;
    bool operator<(const Key& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = q_.begin();
      const auto when = it->first.when;
      if (Clock::now() < when) {
        cv_.wait_until(l, when);
        continue;
      }
      std::shared_ptr<CancelState> st = it->second.lock();
      q_.erase(it);
      if (st) {
        l.unlock();
        st->Cancel(kDeadlineExceeded);
        st.reset();  // a last reference may destroy the state: not under mu_
        l.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<CancelState>> q_;
  uint64_t seq_ = 0;
  bool thread_started_ = false;
};

}  // namespace

void CancelState::Cancel(Error why) {
  std::unique_lock<std::mutex> l(mu);
  if (done.load(std::memory_order_relaxed)) return;
  // Once the deadline has passed, Err() has been reporting it: a cancel
  // that comes later keeps that answer.
  if (Expired()) why = kDeadlineExceeded;
  err = std::move(why);
  done.store(true, std::memory_order_release);
  const uint64_t seq = std::exchange(timer_seq, 0);
  l.unlock();
  cv.notify_all();
  if (seq) DeadlineTimer::Get().Unschedule(*deadline, seq);
  l.lock();
  const auto self = std::this_thread::get_id();
  while (!callbacks.empty()) {
    auto it = callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    running_id = it->first;
    running_on = self;
    callbacks.erase(it);
    l.unlock();
    try {
      fn();
    } catch (...) {
      // A failing callback must not keep the others from running, nor end
      // the thread that cancels (often the deadline timer).
    }
    fn = nullptr;  // what it captured is released outside the lock too
    l.lock();
    running_id = 0;
    callback_cv.notify_all();
  }
}

CancelState::~CancelState() {
  if (timer_seq) DeadlineTimer::Get().Unschedule(*deadline, timer_seq);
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

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

namespace {

std::pair<Context, CancelFunc> NewCancel(const std::shared_ptr<const Node>& parent_node,
                                         std::optional<Clock::time_point> deadline,
                                         Context (*make)(std::shared_ptr<const Node>)) {
  auto st = std::make_shared<CancelState>();
  const auto& parent_state = parent_node ? parent_node->cancel : nullptr;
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
    if (Clock::now() >= *deadline) {
      st->Cancel(kDeadlineExceeded);
    } else {
      // Set before any thread may cancel the state: Cancel reads it under mu.
      std::lock_guard<std::mutex> l(st->mu);
      if (!st->done.load(std::memory_order_relaxed)) {
        st->timer_seq = DeadlineTimer::Get().Schedule(*deadline, st);
      }
    }
  }
  std::weak_ptr<CancelState> weak = st;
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

// Done and Err only read: a deadline that has passed is reported from the
// clock, and its callbacks run on the deadline timer's thread. Cancelling
// here would run every callback of the context on the asking thread, under
// whatever locks it holds.
bool Context::Done() const {
  if (!node_ || !node_->cancel) return false;
  const auto& st = node_->cancel;
  return st->done.load(std::memory_order_acquire) || st->Expired();
}

Error Context::Err() const {
  if (!node_ || !node_->cancel) return Error();
  const auto& st = node_->cancel;
  if (st->done.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> l(st->mu);
    return st->err;
  }
  if (st->Expired()) return kDeadlineExceeded;
  return Error();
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
  r.id_ = node_->cancel->Add(std::move(fn));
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
  if (st->deadline && *st->deadline < limit) limit = *st->deadline;
  st->cv.wait_until(l, limit, [&] { return st->done.load(std::memory_order_acquire); });
  l.unlock();
  return Err();
}

}  // namespace vt
