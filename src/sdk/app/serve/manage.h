// The serving entry of the plugin: builds the protocol services from the
// serving options and serves them to the host.
#ifndef VT_SDK_APP_SERVE_MANAGE_H_
#define VT_SDK_APP_SERVE_MANAGE_H_

#include <string>

#include "sdk/app/serve/serve_opts.h"

namespace vt::serve {

// Serves `opts` for plugin `plugin_id` until the host stops the plugin.
// Blocks; returns the serving error, if any.
Error Manage(const std::string& plugin_id, const ServeOpts& opts);

// The same, choosing first between the standalone modes: with
// `standalone_flag` and a plugin directory found, serves standalone on a
// loopback TCP address; else, when a standalone server is announced beside
// the executable, only points the host at it (never returns); else serves
// normally. Problems with either mode are printed and normal serving
// follows.
Error Manage(const std::string& plugin_id, const ServeOpts& opts, bool standalone_flag);

}  // namespace vt::serve

#endif  // VT_SDK_APP_SERVE_MANAGE_H_
