// The data source instance provider: keys instances by data source, tenant
// and proxy fingerprint, decides when an instance is out of date, and
// builds instances through the data source's factory.
//
// Thread-safety: safe for concurrent use (the factory must be too).
#ifndef VT_SDK_INSTANCES_INSTANCE_PROVIDER_H_
#define VT_SDK_INSTANCES_INSTANCE_PROVIDER_H_

#include <functional>
#include <memory>

#include "sdk/instances/instancemgmt/instance_manager.h"

namespace vt::instances {

// Builds the instance of one data source from its settings (a copy).
using InstanceFactoryFunc = std::function<Result<instancemgmt::InstancePtr>(
    const Context& ctx, backend::DataSourceInstanceSettings settings)>;

// REQUIRES: factory is set.
std::shared_ptr<instancemgmt::InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory);

}  // namespace vt::instances

#endif  // VT_SDK_INSTANCES_INSTANCE_PROVIDER_H_
