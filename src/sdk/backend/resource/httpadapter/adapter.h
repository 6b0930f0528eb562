// The resource adapter: serves resource calls of the host with an HTTP
// Handler (typically a Router). Each call becomes a Request; what the
// handler writes is sent back as one or more CallResourceResponse parts:
// the first flush sends status, headers and the body so far, later flushes
// only further body bytes. The adapter flushes once after the handler
// returns, so a handler that writes nothing answers 200 with no body.
//
// Thread-safety: safe for concurrent calls when the handler is.
#ifndef VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ADAPTER_H_
#define VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ADAPTER_H_

#include <memory>

#include "sdk/backend/plugin_context.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace vt::backend::httpadapter {

class ResourceAdapter final : public CallResourceHandler {
 public:
  // REQUIRES: handler != nullptr.
  explicit ResourceAdapter(std::shared_ptr<Handler> handler);

  // Fails only when the call cannot become an HTTP request (malformed URL
  // or method); send failures are logged, not returned.
  Error CallResource(const vt::Context& ctx, const CallResourceRequest& req,
                     CallResourceResponseSender& sender) override;

 private:
  std::shared_ptr<Handler> handler_;
};

// REQUIRES: handler != nullptr.
std::shared_ptr<CallResourceHandler> New(std::shared_ptr<Handler> handler);

// The plugin context of the resource call behind `r` (empty when absent).
PluginContext PluginConfigFromRequest(const Request& r);
// The user of the resource call behind `r`, or nullptr.
const User* UserFromRequest(const Request& r);

}  // namespace vt::backend::httpadapter

#endif  // VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ADAPTER_H_
