// Process entry of the plugin.
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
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
  if (const char* streams = std::getenv("VT_GRPC_MAX_CONCURRENT_STREAMS"); streams && *streams) {
    const std::string_view text(streams);
    int n = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size() && n >= 1 && n <= 1'000'000) {
      opts.GRPCSettings.MaxConcurrentStreams = n;
    } else {
      vt::log::Default().Error(
          "VT_GRPC_MAX_CONCURRENT_STREAMS must be a whole number from 1 to 1000000; ignored",
          {"value", std::string(text)});
    }
  }
  vt::Error err =
      vt::datasource::Manage(vt::redshift::kPluginID, vt::redshift::NewInstance, opts, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
