// vt-test-plugin: a plugin executable that serves a placeholder data source
// (see test_datasource.h), for tests of the serving layer, the host
// protocol and telemetry that need no database.
#include <string>
#include <vector>

#include "sdk/app/datasource/manage.h"
#include "sdk/log/log.h"
#include "tools/testplugin/test_datasource.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vt::Error err =
      vt::datasource::Manage("vantrel-redshift-datasource", vt::testds::NewTestInstance, {}, args);
  if (err) {
    vt::log::Default().Error(err.Message());
    return 1;
  }
  return 0;
}
