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

// Blocks SIGINT in the calling thread, so that every thread started from it
// afterwards inherits the mask. A plugin's `main` calls it first, before
// anything can start a thread: a thread that leaves SIGINT unblocked could
// receive the signal, whose default action ends the process. Serving then
// takes the signal in one thread of its own (normal serving logs and
// ignores it; the standalone server stops on it). Safe to call again.
void BlockInterrupts();

// Blocks while the plugin serves. May end the process (through
// ExitProcess): status 0 after the build-information mode, 1 when it
// fails, 2 on a bad command line.
// REQUIRES: factory is set ("fn cannot be nil").
Error Manage(const std::string& plugin_id, instances::InstanceFactoryFunc factory,
             const ManageOpts& opts, const std::vector<std::string>& args);

}  // namespace vt::datasource

#endif  // VT_SDK_APP_DATASOURCE_MANAGE_H_
