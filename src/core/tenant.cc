/*
 * Both functions go through one file-local key, so the reader finds exactly what the writer stored
 * in the context.
 */
#include "core/tenant.h"

#include <utility>

namespace vt {
namespace {

constexpr ContextKey<std::string> kTenantKey{"tenant-id"};

}  // namespace

Context WithTenantID(const Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantKey, std::move(tenant_id));
}

const std::string* TenantIDFromContext(const Context& ctx) { return ctx.Value(kTenantKey); }

}  // namespace vt
