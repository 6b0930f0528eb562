// A small built-in data source that stands in for the Redshift data source:
// QueryData answers every query with a one-row frame, QueryChunkedData
// with a two-row frame in two chunks, CheckHealth answers OK, resource
// calls under "http/" go through the HTTP resource adapter and the others
// echo the request back.
#ifndef VT_MAIN_TEST_DATASOURCE_H_
#define VT_MAIN_TEST_DATASOURCE_H_

#include "sdk/backend/datasource/instance_provider.h"

namespace vt::testds {

Result<instancemgmt::InstancePtr> NewTestInstance(const Context& ctx,
                                                  backend::DataSourceInstanceSettings settings);

}  // namespace vt::testds

#endif  // VT_MAIN_TEST_DATASOURCE_H_
