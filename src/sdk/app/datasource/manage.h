// The data source manager: the entry of a data source plugin. Parses the
// command line, runs the build-information mode, builds the instance
// management around the factory and serves.
#ifndef VT_SDK_APP_DATASOURCE_MANAGE_H_
#define VT_SDK_APP_DATASOURCE_MANAGE_H_

#include <string>
#include <vector>

#include "sdk/app/serve/serve_opts.h"
#include "sdk/instances/instance_provider.h"

namespace vt::datasource {

struct ManageOpts {
  serve::GRPCSettings GRPCSettings;
  // Wrap the handlers (outermost first), after any default middlewares.
  std::vector<std::shared_ptr<backend::HandlerMiddleware>> HandlerMiddlewares;
  std::vector<serve::InterceptorFactoryFunc> ServerInterceptors;
};

// Blocks while the plugin serves. May exit the process: status 0 after the
// build-information mode, 1 when it fails, 2 on a bad command line.
// REQUIRES: factory is set ("fn cannot be nil").
Error Manage(const std::string& plugin_id, instances::InstanceFactoryFunc factory,
             const ManageOpts& opts, const std::vector<std::string>& args);

}  // namespace vt::datasource

#endif  // VT_SDK_APP_DATASOURCE_MANAGE_H_
