// A placeholder data source for tests of the serving layer:
// QueryData answers every query with a one-row frame, QueryChunkedData
// with a two-row frame in two chunks, CheckHealth answers OK, resource
// calls under "http/" go through the HTTP resource adapter and the others
// echo the request back.
#ifndef VT_TOOLS_TESTPLUGIN_TEST_DATASOURCE_H_
#define VT_TOOLS_TESTPLUGIN_TEST_DATASOURCE_H_

#include "sdk/instances/instance_provider.h"

namespace vt::testds {

Result<instancemgmt::InstancePtr> NewTestInstance(const Context& ctx,
                                                  backend::DataSourceInstanceSettings settings);

}  // namespace vt::testds

#endif  // VT_TOOLS_TESTPLUGIN_TEST_DATASOURCE_H_
