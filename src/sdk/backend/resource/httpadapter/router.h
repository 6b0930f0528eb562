// Router: dispatches HTTP requests by method and path pattern.
//
// A pattern is "[METHOD ]/seg/seg...", e.g. "/tables", "GET /schemas",
// "POST /statements/{id}" or "/files/{rest...}". A segment "{name}" matches
// any one non-empty path segment; "{name...}" (last segment only) matches
// the rest of the path, possibly empty. A pattern without a method matches
// every method. Matching ignores a trailing "/" and repeated "/" of the
// request path. When several patterns match, literal segments win over
// "{name}", which wins over "{name...}" (decided segment by segment from
// the left), and a pattern with a method wins over one without.
//
// A path that matches no pattern is answered 404 "404 page not found"; a
// path that matches only patterns of other methods is answered 405
// "405 method not allowed" with an "Allow" header. Paths longer than
// kMaxPathBytes or with more than kMaxSegments segments are answered 404.
//
// Thread-safety: register every route before serving; afterwards ServeHTTP
// may run concurrently. Registration itself is not synchronized.
#ifndef VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ROUTER_H_
#define VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ROUTER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace vt::backend::httpadapter {

class Router final : public Handler {
 public:
  static constexpr size_t kMaxPathBytes = 8192;
  static constexpr size_t kMaxSegments = 64;

  Router();
  ~Router() override;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. Fails on a malformed pattern or one
  // already registered (same method and same segments, wildcard names
  // aside).
  // REQUIRES: handler != nullptr.
  Error Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  Error HandleFunc(std::string_view pattern, HandlerFunc fn);

  // True when exactly `pattern` (compared as Handle does) is registered.
  bool Has(std::string_view pattern) const;

  void ServeHTTP(ResponseWriter& w, const Request& r) override;

 private:
  struct Route;
  static Result<std::unique_ptr<Route>> ParsePattern(std::string_view pattern);

  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace vt::backend::httpadapter

#endif  // VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ROUTER_H_
