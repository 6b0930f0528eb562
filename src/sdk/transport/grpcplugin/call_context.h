// Per-call glue between the gRPC sync server and the rest of the plugin:
// a vt::Context that is cancelled when the gRPC call is cancelled (or its
// deadline passes) and carries the call's incoming metadata
// (backend::IncomingMetadata), and panic recovery.
//
// The sync server gives a handler no cancellation callback, so one
// process-wide watcher thread polls the ServerContext::IsCancelled of every
// call in flight (every 10 ms) and cancels the call's Context. The watcher
// sleeps when no call is registered. A CallContext must be destroyed before
// the handler returns (it unregisters from the watcher under its lock, so
// the watcher never touches a finished call).
//
// Thread-safety: a CallContext belongs to one handler invocation.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_CALL_CONTEXT_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_CALL_CONTEXT_H_

#include <grpcpp/grpcpp.h>

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/context_values.h"

namespace vt::grpcplugin {

using Metadata = backend::CallMetadata;

// Derives the base Context of each call from its server context, after the
// incoming metadata is stored. The serving layer installs one before the
// server starts (the tracing interceptor's, so that handler spans continue
// the call's server span); without one the Context is left as is.
using CallContextHook = Context (*)(const Context& ctx, const grpc::ServerContextBase* call);
void SetCallContextHook(CallContextHook hook);

class CallContext {
 public:
  explicit CallContext(grpc::ServerContext* server_ctx);
  ~CallContext();
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  CancelFunc cancel_;
  uint64_t watch_id_ = 0;
};

// The message of a caught failure value.
std::string PanicValue(std::exception_ptr e);

// Runs `fn` (returning grpc::Status). A vt::Panic or any other exception
// escaping it is logged at error level as "panic triggered" with "error"
// and "stack" and answered with UNKNOWN "panic triggered: <value>".
template <class Fn>
grpc::Status Recover(Fn&& fn) noexcept;

grpc::Status RecoveredStatus(std::exception_ptr e);

template <class Fn>
grpc::Status Recover(Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    return RecoveredStatus(std::current_exception());
  }
}

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_CALL_CONTEXT_H_
