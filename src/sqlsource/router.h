// A small exact-path router for resource calls, standing in for the host
// SDK's HTTP resource adapter: routes are registered by exact path, any
// method; a path without a route answers 404 with a plain-text body.
//
// Thread-safety: register routes before serving; afterwards CallResource
// may run concurrently.
#ifndef VT_SQLSOURCE_ROUTER_H_
#define VT_SQLSOURCE_ROUTER_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/resource.h"

namespace vt::sqlsource {

// Answers one resource request.
using RouteHandler = std::function<backend::CallResourceResponse(
    const Context& ctx, const backend::CallResourceRequest& req)>;

class Router final : public backend::CallResourceHandler {
 public:
  // Registers `path` (a leading "/" is added when missing); a second
  // registration of a path replaces the first.
  void Handle(std::string path, RouteHandler handler);
  bool Has(std::string_view path) const;

  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override;

 private:
  std::map<std::string, RouteHandler, std::less<>> routes_;
};

// Normalised route path: "/" + path without leading slashes, query string
// dropped.
std::string RoutePath(std::string_view path);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_ROUTER_H_
