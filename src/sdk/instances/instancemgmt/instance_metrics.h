// The two instance metrics of the process-wide registry.
#ifndef VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_METRICS_H_
#define VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_METRICS_H_

#include "sdk/metrics/registry.h"

namespace vt::instancemgmt {

// plugins_datasource_instances_total
metrics::Counter& InstancesCreatedCounter();
// plugins_active_instances
metrics::Gauge& ActiveInstancesGauge();

}  // namespace vt::instancemgmt

#endif  // VT_SDK_INSTANCES_INSTANCEMGMT_INSTANCE_METRICS_H_
