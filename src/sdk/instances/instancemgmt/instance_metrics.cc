/*
 * Registers the two instance metrics in the default registry on first call; function-local statics
 * make racing first calls register each metric once and give all callers the same object.
 */
#include "sdk/instances/instancemgmt/instance_metrics.h"

namespace vt::instancemgmt {

metrics::Counter& InstancesCreatedCounter() {
  static metrics::Counter& c = metrics::Registry::Default().NewCounter(
      metrics::FQName("plugins", "", "datasource_instances_total"),
      "The total number of data source instances created");
  return c;
}

metrics::Gauge& ActiveInstancesGauge() {
  static metrics::Gauge& g = metrics::Registry::Default().NewGauge(
      metrics::FQName("plugins", "", "active_instances"), "The number of active plugin instances");
  return g;
}

}  // namespace vt::instancemgmt
