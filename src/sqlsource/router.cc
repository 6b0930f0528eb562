/*
 * Keeps one route table that registration and serving share: Handle and Has pass their paths
 * through RoutePath, and CallResource hands requests to an adapter built over the same table.
 */
#include "sqlsource/router.h"

#include "sdk/backend/resource/httpadapter/adapter.h"

namespace vt::sqlsource {

std::string RoutePath(std::string_view path) {
  size_t q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // For example, "//tables?x=1" becomes "/tables", while "" and "?x=1" both become "/".
  return "/" + std::string(path);
}

Router::Router()
    : router_(std::make_shared<backend::httpadapter::Router>()),
      adapter_(backend::httpadapter::New(router_)) {}

Error Router::Handle(std::string path, RouteHandler handler) {
  return router_->HandleFunc(RoutePath(path), std::move(handler));
}

bool Router::Has(std::string_view path) const { return router_->Has(RoutePath(path)); }

Error Router::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) {
  return adapter_->CallResource(ctx, req, sender);
}

}  // namespace vt::sqlsource
