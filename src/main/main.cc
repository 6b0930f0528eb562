// Process entry of the plugin.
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
  vt::Error err =
      vt::datasource::Manage(vt::redshift::kPluginID, vt::redshift::NewInstance, {}, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
