// Normal serving with the host handshake: cookie check, version choice,
// Unix-domain socket, optional mutual TLS, stdio redirection, the gRPC
// server with the housekeeping services, the handshake line, and serving
// until the host calls the controller's Shutdown.
//
// Serve blocks; call it once per process from the main thread.
#ifndef VT_SDK_BACKEND_GRPCPLUGIN_SERVE_H_
#define VT_SDK_BACKEND_GRPCPLUGIN_SERVE_H_

#include <grpcpp/grpcpp.h>

#include <functional>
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

// Returns when serving has ended (after Shutdown, or when set-up failed in
// a way that ends serving without a handshake). Exits the process with
// status 1 when the cookie is missing or the stdio pipes cannot be made.
Error Serve(const ServeConfig& config);

}  // namespace vt::grpcplugin

#endif  // VT_SDK_BACKEND_GRPCPLUGIN_SERVE_H_
