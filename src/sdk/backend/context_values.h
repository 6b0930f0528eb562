// Values a request carries in its Context: the plugin context, the host
// configuration, the user, the user agent, the endpoint name, the call's
// metadata and the tenant.
// The serving layer stores them before a call enters the handler chain.
//
// Thread-safety: pure functions over immutable contexts.
#ifndef VT_SDK_BACKEND_CONTEXT_VALUES_H_
#define VT_SDK_BACKEND_CONTEXT_VALUES_H_

#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "sdk/backend/plugin_context.h"

namespace vt::backend {

// Endpoint names of the handler operations.
inline constexpr std::string_view kEndpointQueryData = "queryData";
inline constexpr std::string_view kEndpointQueryChunkedData = "queryChunkedData";
inline constexpr std::string_view kEndpointCheckHealth = "checkHealth";
inline constexpr std::string_view kEndpointCollectMetrics = "collectMetrics";
inline constexpr std::string_view kEndpointCallResource = "callResource";
inline constexpr std::string_view kEndpointSubscribeStream = "subscribeStream";
inline constexpr std::string_view kEndpointPublishStream = "publishStream";
inline constexpr std::string_view kEndpointRunStream = "runStream";
inline constexpr std::string_view kEndpointValidateAdmission = "validateAdmission";
inline constexpr std::string_view kEndpointMutateAdmission = "mutateAdmission";
inline constexpr std::string_view kEndpointConvertObjects = "convertObjects";

Context WithPluginContext(const Context& ctx, PluginContext pc);
// The stored plugin context, or an empty one.
PluginContext PluginConfigFromContext(const Context& ctx);

Context WithVantrelConfig(const Context& ctx, VantrelCfg cfg);
// The stored configuration, or an empty (present, no keys) one.
VantrelCfg VantrelConfigFromContext(const Context& ctx);

Context WithUser(const Context& ctx, User user);
// The stored user, or nullptr.
const User* UserFromContext(const Context& ctx);

Context WithUserAgent(const Context& ctx, UserAgent ua);
// The stored user agent, or UserAgent::Unknown().
UserAgent UserAgentFromContext(const Context& ctx);

Context WithEndpoint(const Context& ctx, std::string_view endpoint);
// The stored endpoint name, or empty.
std::string EndpointFromContext(const Context& ctx);

// Metadata the host sent with the call, keys lower case; the transport
// stores it when the call arrives.
using CallMetadata = std::multimap<std::string, std::string>;
Context WithIncomingMetadata(const Context& ctx, CallMetadata md);
// The stored metadata, or an empty map.
const CallMetadata& IncomingMetadata(const Context& ctx);

// The tenant ID the host named in the call's metadata ("tenantid").
Context WithTenantID(const Context& ctx, std::string tenant_id);
// The stored tenant ID, or empty.
std::string TenantIDFromContext(const Context& ctx);

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_CONTEXT_VALUES_H_
