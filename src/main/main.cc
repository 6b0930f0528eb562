// Process entry of the plugin.
#include <cstdlib>
#include <string>
#include <vector>

#include "main/factory.h"
#include "main/memory.h"
#include "sdk/app/datasource/manage.h"
#include "sdk/harcapture/har.h"
#include "sdk/log/log.h"

int main(int argc, char** argv) {
  vt::memory::TuneAllocator();
  vt::memory::MemoryKeeper keeper;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Query requests that ask for it get their outgoing HTTP exchanges back as
  // an HTTP Archive.
  vt::harcapture::InstallHarCapture();
  vt::datasource::ManageOpts opts;
  // Under a tight memory limit, bounds the requests received at once.
  if (const char* streams = std::getenv("VT_GRPC_MAX_CONCURRENT_STREAMS")) {
    opts.GRPCSettings.MaxConcurrentStreams = std::atoi(streams);
  }
  vt::Error err =
      vt::datasource::Manage(vt::redshift::kPluginID, vt::redshift::NewInstance, opts, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
