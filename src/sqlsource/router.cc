#include "sqlsource/router.h"

namespace vt::sqlsource {

std::string RoutePath(std::string_view path) {
  size_t q = path.find('?');
  if (q != std::string_view::npos) path = path.substr(0, q);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return "/" + std::string(path);
}

void Router::Handle(std::string path, RouteHandler handler) {
  routes_[RoutePath(path)] = std::move(handler);
}

bool Router::Has(std::string_view path) const { return routes_.count(RoutePath(path)) > 0; }

Error Router::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                           backend::CallResourceResponseSender& sender) {
  auto it = routes_.find(RoutePath(req.Path));
  if (it == routes_.end()) {
    backend::CallResourceResponse resp;
    resp.Status = 404;
    resp.Headers["Content-Type"] = {"text/plain; charset=utf-8"};
    resp.Headers["X-Content-Type-Options"] = {"nosniff"};
    resp.Body = "404 page not found\n";
    return sender.Send(resp);
  }
  return sender.Send(it->second(ctx, req));
}

}  // namespace vt::sqlsource
