/*
 * Builds the gRPC services once, then runs them standalone or over the plugin protocol, or only
 * points the host at a server already running. The standalone settings are checked first, then the
 * locator's. An error in either lookup is printed and control falls through to the next choice.
 */
#include "sdk/app/serve/manage.h"

#include <cstdio>
#include <filesystem>

#include "sdk/log/log.h"
#include "sdk/transport/grpcplugin/serve.h"
#include "sdk/transport/standalone/standalone.h"

namespace vt::serve {

Error Manage(const std::string& plugin_id, const ServeOpts& opts) {
  return Manage(plugin_id, opts, false);
}

Error Manage(const std::string& plugin_id, const ServeOpts& opts, bool standalone_flag) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<GRPCServices> services, GRPCServeOpts(opts));
  // The lambda shares ownership of the services because the server builder is given raw pointers
  // to them.
  auto configure = [services](grpc::ServerBuilder& b) { services->Configure(b); };

  auto server = standalone::ServerModeSettings(plugin_id, standalone_flag);
  if (!server.ok()) {
    std::fprintf(stderr, "Error: %s\n", server.error().Message().c_str());
  } else if (*server) {
    std::vector<std::string> capabilities;
    // Standalone serving is given "resources" for the service named "resource"; other names pass
    // unchanged.
    for (const std::string& name : services->names()) {
      capabilities.push_back(name == "resource" ? "resources" : name);
    }
    return standalone::GracefulStandaloneServe((*server)->address, (*server)->dir, configure,
                                               capabilities);
  }

  // With ec a failed link read does not throw; it becomes the error printed below, and normal
  // serving follows.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto client = ec ? Result<std::optional<standalone::ClientSettings>>(
                         Error::New("cannot find executable path"))
                   : standalone::ClientModeSettings(plugin_id, exe.parent_path());
  if (!client.ok()) {
    std::fprintf(stderr, "Error: %s\n", client.error().Message().c_str());
  } else if (*client) {
    log::Default().Debug("Running dummy plugin locator",
                         {"addr", (*client)->address, "pid", std::to_string((*client)->pid)});
    standalone::RunDummyLocator((*client)->address);
  }

  grpcplugin::ServeConfig config;
  config.plugin_names = services->names();
  config.configure = configure;
  return grpcplugin::Serve(config);
}

}  // namespace vt::serve
