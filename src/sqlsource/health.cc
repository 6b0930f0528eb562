// Health check and schema routes of SQLDatasource.
#include <chrono>

#include "core/error_source.h"
#include "core/format.h"
#include "core/json.h"
#include "sdk/log/log.h"
#include "sqlsource/datasource.h"
#include "sqlsource/errors.h"

namespace vt::sqlsource {

namespace {

// The values index kSchemaPaths and bound the loop in RegisterRoutes, so they must stay contiguous
// from 0 and in the order of the paths.
enum SchemaKind { kTables = 0, kSchemas = 1, kColumns = 2 };
constexpr const char* kSchemaPaths[] = {"/tables", "/schemas", "/columns"};

namespace http = backend::httpadapter;

// An error answer: status 400 and the message as plain text.
void BadRequest(http::ResponseWriter& w, const std::string& message) {
  w.WriteHeader(400);
  w.Write(message);
}

}  // namespace

// Runs the pre-check hook, the connection attempt and the post-check hook in that order and stops
// at the first failure. A failed check is still a successful Result: the failure is carried in the
// status and message of the health result.
Result<backend::CheckHealthResult> SQLDatasource::CheckHealth(
    const Context& ctx, const backend::CheckHealthRequest& req) {
  Context hctx = ctx;
  const backend::CheckHealthRequest* request = &req;
  // Declared outside the block because `request` may point to it for the rest of the method.
  backend::CheckHealthRequest mutated;
  if (check_health_mutator_ != nullptr) {
    std::tie(hctx, mutated) = check_health_mutator_->MutateCheckHealth(ctx, req);
    request = &mutated;
  }
  const Metrics m = metrics_.WithEndpoint(kEndpointHealth);
  const Clock::time_point start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  // Each failing exit passes through here, so a check records exactly one duration, with either
  // the error or the ok status.
  auto failed = [&](backend::CheckHealthResult r) {
    m.CollectDuration(kSourceDownstream, kStatusError, elapsed());
    return r;
  };

  // Only an error status from a hook ends the check. An empty result or any other status lets it
  // go on, and the hook's message is dropped.
  if (PreCheckHealth) {
    auto r = PreCheckHealth(hctx, *request);
    if (r && r->Status == backend::HealthStatus::kError) return failed(*r);
  }
  Error err = connector_ ? connector_->Connect(hctx, request->GetHTTPHeaders())
                         : PluginError(ErrNoDefaultConnection);
  if (err)
    return failed(backend::CheckHealthResult{backend::HealthStatus::kError, err.Message(), ""});
  if (PostCheckHealth) {
    auto r = PostCheckHealth(hctx, *request);
    if (r && r->Status == backend::HealthStatus::kError) return failed(*r);
  }
  m.CollectDuration(kSourceDownstream, kStatusOK, elapsed());
  return backend::CheckHealthResult{backend::HealthStatus::kOk, "Data source is working", ""};
}

Error SQLDatasource::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                  backend::CallResourceResponseSender& sender) {
  if (!resource_handler_) return PluginError(ErrNotImplemented);
  return resource_handler_->CallResource(ctx, req, sender);
}

// The built-in paths are registered first so that a custom route for one of them is found by the
// look-up below.
Error SQLDatasource::RegisterRoutes(Router& router) {
  for (int kind = kTables; kind <= kColumns; ++kind) {
    VT_RETURN_IF_ERROR(router.Handle(kSchemaPaths[kind], SchemaHandler(kind)));
  }
  // All custom paths are checked before any is added, so a clash such as "/columns" leaves none of
  // them registered.
  for (const auto& [path, handler] : CustomRoutes) {
    if (router.Has(path)) {
      return Errorf("unable to redefine %s, use the Completable interface instead", path);
    }
  }
  for (const auto& [path, handler] : CustomRoutes) VT_RETURN_IF_ERROR(router.Handle(path, handler));
  return nullptr;
}

RouteHandler SQLDatasource::SchemaHandler(int kind) {
  // The stored handler holds a weak reference, so it does not extend the life of the data source.
  // A request arriving after its end gets the "not implemented" answer.
  std::weak_ptr<SQLDatasource> weak = self_;
  return [weak, kind](http::ResponseWriter& w, const http::Request& req) {
    auto self = weak.lock();
    // Completable is read per request, so it may be set after the routes were registered.
    if (!self || !self->Completable) return BadRequest(w, ErrNotImplemented.Message());
    sqlutil::Options options;
    // A missing or empty body means no options; whether that is acceptable is left to the
    // Completable.
    if (req.HasBody && !req.Body.empty()) {
      auto parsed = sqlutil::DecodeStringMap(req.Body);
      if (!parsed.ok()) return BadRequest(w, parsed.error().Message());
      options = std::move(*parsed);
    }
    Result<std::vector<std::string>> list = std::vector<std::string>{};
    switch (kind) {
      case kTables:
        list = self->Completable->Tables(req.Context, options);
        break;
      case kSchemas:
        list = self->Completable->Schemas(req.Context, options);
        break;
      default:
        list = self->Completable->Columns(req.Context, options);
        break;
    }
    if (!list.ok()) return BadRequest(w, list.error().Message());
    JsonWriter jw;
    jw.BeginArray();
    for (const std::string& s : *list) jw.String(s);
    jw.EndArray();
    // The header is set before the status and body are written.
    w.Header()["Content-Type"] = {"application/json"};
    w.WriteHeader(200);
    w.Write(jw.Take() + "\n");
  };
}

}  // namespace vt::sqlsource
