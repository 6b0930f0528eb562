/*
 * Ties gRPC calls to cancellable Contexts and turns escaped exceptions into statuses. A
 * CallContext builds its Context from the metadata, the optional hook and the deadline, then
 * registers the cancel function with the Watcher, whose single thread polls the registered calls.
 * Its destructor unregisters before cancelling.
 */
#include "sdk/transport/grpcplugin/call_context.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/format.h"
#include "sdk/log/log.h"

namespace vt::grpcplugin {
namespace {

// Null means no hook. The release store and acquire load make whatever was set up before
// installing visible to the calls that use it.
std::atomic<CallContextHook> call_context_hook{nullptr};

// Polls the cancellation state of every registered call.
class Watcher {
 public:
  static Watcher& Get() {
    // Never deleted, so the detached thread cannot outlive the object it works on.
    static Watcher* w = new Watcher();  // lives for the process
    return *w;
  }

  // Ids start at 1 and are not reused. The first call starts the thread, under the lock, so only
  // one is ever started.
  uint64_t Add(grpc::ServerContext* sc, CancelFunc cancel) {
    std::lock_guard<std::mutex> l(mu_);
    uint64_t id = ++next_id_;
    calls_.emplace(id, Entry{sc, std::move(cancel)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  // Waits for a running scan to finish, after which the server context is no longer read. An id
  // already erased by the scan is ignored. Its cancel function may still run after this returns,
  // so it must own what it uses.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* sc;
    CancelFunc cancel;
  };

  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return !calls_.empty(); });
      std::vector<CancelFunc> cancelled;
      for (auto it = calls_.begin(); it != calls_.end();) {
        if (it->second.sc->IsCancelled()) {
          // Moved out and erased together, so the watcher runs each cancel function at most once.
          cancelled.push_back(std::move(it->second.cancel));
          it = calls_.erase(it);
        } else {
          ++it;
        }
      }
      // Cancel callbacks run without the lock: they may take locks of their
      // own that a finishing handler holds while it unregisters.
      l.unlock();
      for (auto& cancel : cancelled) cancel();
      l.lock();
      // The pause also releases the lock, letting calls register and unregister; a new call's
      // notify can end it early.
      cv_.wait_for(l, std::chrono::milliseconds(10));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, Entry> calls_;
  uint64_t next_id_ = 0;
  bool started_ = false;
};

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && symbols; ++i) {
    out += symbols[i];
    out += '\n';
  }
  // One free releases the array and its strings, which backtrace_symbols allocates as one block.
  free(symbols);
  return out;
}

}  // namespace

CallContext::CallContext(grpc::ServerContext* server_ctx) {
  Metadata md;
  for (const auto& [k, v] : server_ctx->client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  Context base = backend::WithIncomingMetadata(Context::Background(), std::move(md));
  if (CallContextHook hook = call_context_hook.load(std::memory_order_acquire)) {
    base = hook(base, server_ctx);
  }
  auto deadline = server_ctx->deadline();
  // gRPC reports a call without a deadline as the largest time point; such a call gets no timeout.
  if (deadline != std::chrono::system_clock::time_point::max()) {
    auto remaining = deadline - std::chrono::system_clock::now();
    auto [c, cancel_deadline] =
        Context::WithTimeout(base, std::chrono::duration_cast<Clock::duration>(remaining));
    auto [c2, cancel] = Context::WithCancel(c);
    ctx_ = c2;
    // Copies, not the bindings themselves: lambdas cannot capture
    // structured bindings on every compiler we build with.
    cancel_ = [cancel = cancel, cancel_deadline = cancel_deadline] {
      cancel();
      cancel_deadline();
    };
  } else {
    auto [c, cancel] = Context::WithCancel(base);
    ctx_ = c;
    cancel_ = cancel;
  }
  // Comes last because the watcher may run its copy of cancel_ as soon as it is registered.
  watch_id_ = Watcher::Get().Add(server_ctx, cancel_);
}

CallContext::~CallContext() {
  Watcher::Get().Remove(watch_id_);
  cancel_();  // releases the context's resources
}

void SetCallContextHook(CallContextHook hook) {
  call_context_hook.store(hook, std::memory_order_release);
}

std::string PanicValue(std::exception_ptr e) {
  try {
    // Rethrowing is the only way to reach the exception's type and message; `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

grpc::Status RecoveredStatus(std::exception_ptr e) {
  std::string value = PanicValue(e);
  // The stack of the recovering call (the throw site is gone by now).
  log::Default().Error("panic triggered", {"error", value, "stack", StackTrace()});
  return grpc::Status(grpc::StatusCode::UNKNOWN, Sprintf("panic triggered: %v", value));
}

}  // namespace vt::grpcplugin
