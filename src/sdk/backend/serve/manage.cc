/*
 * Turns the serving options into a set of protocol services and runs the plugin server with them.
 */
#include "sdk/backend/serve/manage.h"

#include "sdk/backend/grpcplugin/serve.h"

namespace vt::backend {

Error Manage(const std::string& plugin_id, const ServeOpts& opts) {
  (void)plugin_id;
  VT_ASSIGN_OR_RETURN(std::shared_ptr<GRPCServices> services, GRPCServeOpts(opts));
  grpcplugin::ServeConfig config;
  config.plugin_names = services->names();
  // Capturing the shared_ptr by value keeps the services alive as long as the callback.
  config.configure = [services](grpc::ServerBuilder& b) { services->Configure(b); };
  return grpcplugin::Serve(config);
}

}  // namespace vt::backend
