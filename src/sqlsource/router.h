// The resource routes of an SQL data source instance: one exact-path route
// table served through the HTTP resource adapter, so that the schema routes
// and every route a composer adds share one router.
//
// Routes are registered by exact path and answer any method; a path
// without a route answers 404 with the router's plain not-found body.
//
// Thread-safety: register routes before serving; afterwards CallResource
// may run concurrently.
#ifndef VT_SQLSOURCE_ROUTER_H_
#define VT_SQLSOURCE_ROUTER_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/resource/httpadapter/http.h"
#include "sdk/backend/resource/httpadapter/router.h"

namespace vt::sqlsource {

// Answers one resource request written as an HTTP handler.
using RouteHandler = backend::httpadapter::HandlerFunc;

class Router final : public backend::CallResourceHandler {
 public:
  Router();
  // Registers `path` (a leading "/" is added when missing) for every
  // method. Fails when the path is malformed or already registered.
  Error Handle(std::string path, RouteHandler handler);
  bool Has(std::string_view path) const;

  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override;

 private:
  std::shared_ptr<backend::httpadapter::Router> router_;
  std::shared_ptr<backend::CallResourceHandler> adapter_;
};

// Normalised route path: "/" + path without leading slashes, query string
// dropped.
std::string RoutePath(std::string_view path);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_ROUTER_H_
