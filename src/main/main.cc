// Process entry of the plugin.
#include <string>
#include <vector>

#include "main/test_datasource.h"
#include "sdk/app/datasource/manage.h"
#include "sdk/log/log.h"

namespace {

constexpr char kPluginID[] = "vantrel-redshift-datasource";

// The instance factory of this plugin's data sources.
const vt::datasource::InstanceFactoryFunc kFactory = vt::testds::NewTestInstance;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vt::Error err = vt::datasource::Manage(kPluginID, kFactory, {}, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
