// The serving entry of the plugin: builds the protocol services from the
// serving options and serves them to the host.
#ifndef VT_SDK_BACKEND_SERVE_MANAGE_H_
#define VT_SDK_BACKEND_SERVE_MANAGE_H_

#include <string>

#include "sdk/backend/serve/serve_opts.h"

namespace vt::backend {

// Serves `opts` for plugin `plugin_id` until the host stops the plugin.
// Blocks; returns the serving error, if any.
Error Manage(const std::string& plugin_id, const ServeOpts& opts);

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_SERVE_MANAGE_H_
