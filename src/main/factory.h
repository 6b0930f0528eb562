// The instance factory of the Redshift data source: one instance per
// configured data source, built whenever instance management needs one.
#ifndef VT_MAIN_FACTORY_H_
#define VT_MAIN_FACTORY_H_

#include "sdk/instances/instance_provider.h"

namespace vt::redshift {

// The plugin ID the host knows this plugin by.
inline constexpr char kPluginID[] = "vantrel-redshift-datasource";

// Composes the asynchronous AWS data source around the SQL data source,
// both driven by one RedshiftDatasource with its own AWS client cache, with
// every resource route on the SQL data source's router and the row limit
// on. Fails only as the SQL data source's instance creation does; an
// unreachable database is not a failure here.
Result<instancemgmt::InstancePtr> NewInstance(const Context& ctx,
                                              backend::DataSourceInstanceSettings settings);

}  // namespace vt::redshift

#endif  // VT_MAIN_FACTORY_H_
