#include "sdk/backend/context_values.h"

#include "core/tenant.h"

namespace vt::backend {
namespace {

constexpr ContextKey<PluginContext> kPluginContextKey{"plugin-context"};
constexpr ContextKey<VantrelCfg> kVantrelConfigKey{"vantrel-config"};
constexpr ContextKey<User> kUserKey{"user"};
constexpr ContextKey<UserAgent> kUserAgentKey{"user-agent"};
constexpr ContextKey<std::string> kEndpointKey{"endpoint"};
constexpr ContextKey<CallMetadata> kMetadataKey{"incoming-metadata"};

}  // namespace

Context WithPluginContext(const Context& ctx, PluginContext pc) {
  return ctx.WithValue(kPluginContextKey, std::move(pc));
}
PluginContext PluginConfigFromContext(const Context& ctx) {
  const PluginContext* pc = ctx.Value(kPluginContextKey);
  return pc ? *pc : PluginContext{};
}

Context WithVantrelConfig(const Context& ctx, VantrelCfg cfg) {
  return ctx.WithValue(kVantrelConfigKey, std::move(cfg));
}
VantrelCfg VantrelConfigFromContext(const Context& ctx) {
  const VantrelCfg* cfg = ctx.Value(kVantrelConfigKey);
  return cfg ? *cfg : VantrelCfg(std::map<std::string, std::string>{});
}

Context WithUser(const Context& ctx, User user) { return ctx.WithValue(kUserKey, std::move(user)); }
const User* UserFromContext(const Context& ctx) { return ctx.Value(kUserKey); }

Context WithUserAgent(const Context& ctx, UserAgent ua) {
  return ctx.WithValue(kUserAgentKey, std::move(ua));
}
UserAgent UserAgentFromContext(const Context& ctx) {
  const UserAgent* ua = ctx.Value(kUserAgentKey);
  return ua ? *ua : UserAgent::Unknown();
}

Context WithEndpoint(const Context& ctx, std::string_view endpoint) {
  return ctx.WithValue(kEndpointKey, std::string(endpoint));
}
std::string EndpointFromContext(const Context& ctx) {
  const std::string* e = ctx.Value(kEndpointKey);
  return e ? *e : std::string();
}

Context WithIncomingMetadata(const Context& ctx, CallMetadata md) {
  return ctx.WithValue(kMetadataKey, std::move(md));
}
const CallMetadata& IncomingMetadata(const Context& ctx) {
  static const CallMetadata kEmpty;
  const CallMetadata* md = ctx.Value(kMetadataKey);
  return md ? *md : kEmpty;
}

// The tenant lives under core's key, so that the contextual tracer labels
// spans with it.
Context WithTenantID(const Context& ctx, std::string tenant_id) {
  return vt::WithTenantID(ctx, std::move(tenant_id));
}
std::string TenantIDFromContext(const Context& ctx) {
  const std::string* t = vt::TenantIDFromContext(ctx);
  return t ? *t : std::string();
}

}  // namespace vt::backend
