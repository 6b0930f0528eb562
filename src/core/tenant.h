// The tenant a request runs for, as the host named it in the call's
// metadata. Every layer may read it: the request model stores it, instance
// caching keys on it, and spans are labelled with it.
//
// Thread-safety: pure functions over immutable contexts.
#ifndef VT_CORE_TENANT_H_
#define VT_CORE_TENANT_H_

#include <string>

#include "core/context.h"

namespace vt {

Context WithTenantID(const Context& ctx, std::string tenant_id);
// The stored tenant ID, or nullptr when the request named none.
const std::string* TenantIDFromContext(const Context& ctx);

}  // namespace vt

#endif  // VT_CORE_TENANT_H_
