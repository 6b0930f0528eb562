// Process entry of the plugin.
#include <string>
#include <vector>

#include "main/factory.h"
#include "sdk/backend/datasource/manage.h"
#include "sdk/log/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vt::Error err = vt::datasource::Manage(vt::redshift::kPluginID, vt::redshift::NewInstance, {}, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
