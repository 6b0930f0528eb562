// Resource calls: request model, the response sender and the handler.
//
// Thread-safety: plain values. A sender belongs to one call and must not
// be used after the handler returned.
#ifndef VT_SDK_BACKEND_RESOURCE_H_
#define VT_SDK_BACKEND_RESOURCE_H_

#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"

namespace vt::backend {

struct CallResourceRequest : HTTPHeaderAccessors<CallResourceRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  HeaderMap Headers;
  // Shared with the HTTP request that the resource adapter makes of it.
  SharedString Body;
};

struct CallResourceResponse {
  int Status = 0;
  HeaderMap Headers;
  std::string Body;
};

// Sends parts of a resource answer: the first carries status, headers and
// the first body bytes; later ones only further body bytes.
class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual Error Send(const CallResourceResponse& resp) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Error CallResource(const Context& ctx, const CallResourceRequest& req,
                             CallResourceResponseSender& sender) = 0;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_RESOURCE_H_
