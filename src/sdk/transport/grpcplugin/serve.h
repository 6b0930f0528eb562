// Normal serving with the host handshake: cookie check, version choice,
// Unix-domain socket, optional mutual TLS, stdio redirection, the gRPC
// server with the housekeeping services, the handshake line, and serving
// until the host calls the controller's Shutdown.
//
// Serve blocks; call it once per process from the main thread.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_SERVE_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_SERVE_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace vt::grpcplugin {

struct ServeConfig {
  // Names of the protocol services, logged as "plugins".
  std::vector<std::string> plugin_names;
  // Applies the server options (message sizes, interceptors) and registers
  // the protocol services. Called once, before the server is built; the
  // services must outlive Serve.
  std::function<void(grpc::ServerBuilder&)> configure;
};

// Stops `server`: calls still running after `grace` are cancelled, and
// their handlers get until `bound` to return. Returns true once the server
// has stopped. Returns false when a handler ignored its cancellation past
// `bound`: the server is then left to its handlers on a thread of its own
// and never destroyed, so that the caller can end the process instead of
// waiting for them (the host kills a plugin that does not exit soon after
// its Shutdown call).
bool StopServer(std::unique_ptr<grpc::Server> server, std::chrono::milliseconds grace,
                std::chrono::milliseconds bound);

// Returns when serving has ended (after Shutdown, or when set-up failed in
// a way that ends serving without a handshake). Exits the process with
// status 1 when the cookie is missing or the stdio pipes cannot be made.
Error Serve(const ServeConfig& config);

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_SERVE_H_
