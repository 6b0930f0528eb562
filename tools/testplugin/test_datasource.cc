/*
 * Implements a data source whose answers depend only on the request and the instance settings, so
 * tests can predict them exactly. NewTestInstance builds one object that serves queries, chunked
 * queries, health checks and resource calls. Resource calls split by path: one path panics, a
 * prefix goes to an HTTP router built along with the instance, and the rest are echoed through the
 * sender.
 */
#include "tools/testplugin/test_datasource.h"

#include "core/json.h"
#include "core/panic.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/resource/httpadapter/adapter.h"
#include "sdk/backend/resource/httpadapter/router.h"
#include "sdk/data/field.h"

namespace vt::testds {
namespace {

namespace http = backend::httpadapter;

// Routes under "http/" are served through the HTTP resource adapter:
// "GET /http/items/{name}" answers a JSON list in two flushed parts.
std::shared_ptr<backend::CallResourceHandler> NewHTTPRoutes() {
  // The {name} segment of the pattern is what PathValue("name") reads in the handler.
  auto router = std::make_shared<http::Router>();
  Error err = router->HandleFunc("GET /http/items/{name}",
                                 [](http::ResponseWriter& w, const http::Request& r) {
                                   w.Header()["Content-Type"] = {"application/json"};
                                   // For /http/items/a?more=b the parts are ["a" and ,"b"], which
                                   // join to ["a","b"]. Neither part is valid JSON alone, so a
                                   // reader must put both together before parsing.
                                   std::string part = "[";
                                   AppendJsonString(part, r.PathValue("name"));
                                   w.Write(part);
                                   w.Flush();
                                   std::string tail(1, ',');
                                   AppendJsonString(tail, r.QueryValue("more"));
                                   tail.push_back(']');
                                   w.Write(tail);
                                 });
  // The pattern is a constant, so a registration error is raised as a panic while the instance is
  // being constructed rather than returned.
  if (err) throw Panic(err.Message());
  return http::New(router);
}

class TestInstance final : public instancemgmt::Instance,
                           public backend::QueryDataHandler,
                           public backend::QueryChunkedDataHandler,
                           public backend::CheckHealthHandler,
                           public backend::CallResourceHandler {
 public:
  explicit TestInstance(backend::DataSourceInstanceSettings s) : settings_(std::move(s)) {}

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context&, const backend::QueryDataRequest& req) override {
    auto resp = backend::NewQueryDataResponse();
    for (const auto& q : req.Queries) {
      // The query's own content is not read: the row holds the start of its time range in Unix
      // milliseconds, the constant 42.5 and the instance's configured name, which shows which
      // settings served the call.
      auto frame = data::NewFrame(
          q.RefID,
          data::NewField("time", std::nullopt, std::vector<int64_t>{q.TimeRange.From.UnixMillis()}),
          data::NewField("value", std::nullopt, std::vector<double>{42.5}),
          data::NewField("datasource", std::nullopt, std::vector<std::string>{settings_.Name}));
      // Frames are appended under the RefID, so two queries sharing one leave two frames in the
      // same entry.
      resp->Responses[q.RefID].Frames.push_back(std::move(frame));
    }
    return resp;
  }

  // Each query's frame goes out in two chunks of one row each, under one
  // frame ID.
  Error QueryChunkedData(const Context& ctx, const backend::QueryChunkedDataRequest& req,
                         backend::ChunkedDataWriter& writer) override {
    // For RefID A starting at 1000 ms, the chunks are (1000, 0.0) and then (1001, 1.0), both sent
    // as "frame-A". A failed write returns at once, and the remaining rows and queries are not
    // sent.
    for (const auto& q : req.Queries) {
      for (int64_t row = 0; row < 2; ++row) {
        auto frame = data::NewFrame(
            q.RefID,
            data::NewField("time", std::nullopt,
                           std::vector<int64_t>{q.TimeRange.From.UnixMillis() + row}),
            data::NewField("value", std::nullopt, std::vector<double>{static_cast<double>(row)}));
        VT_RETURN_IF_ERROR(writer.WriteFrame(ctx, q.RefID, "frame-" + q.RefID, *frame));
      }
    }
    return nullptr;
  }

  Result<backend::CheckHealthResult> CheckHealth(const Context&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "Data source is working", ""};
  }

  // "/panic" raises a programming error (to exercise recovery); anything
  // else is echoed: status 200, the body in several parts.
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override {
    // The match is exact and has no leading slash, so "panic/x" is echoed instead.
    if (req.Path == "panic") throw Panic("test panic");
    // The trailing slash is part of the prefix: a bare "http" falls through to the echo.
    if (req.Path.starts_with("http/")) return http_routes_->CallResource(ctx, req, sender);
    JsonWriter w;
    w.BeginObject().Key("method").String(req.Method).Key("path").String(req.Path);
    w.Key("url").String(req.URL).Key("bodyLength").Int(static_cast<int64_t>(req.Body.size()));
    w.EndObject();
    // The first response carries the status, the headers and a JSON summary; the raw body follows
    // in a second one without JSON wrapping. A body of "hello" gives "bodyLength" 5 and then
    // "hello", while an empty body gives the summary alone.
    backend::CallResourceResponse first;
    first.Status = 200;
    first.Headers["Content-Type"] = {"application/json"};
    first.Body = w.Take();
    VT_RETURN_IF_ERROR(sender.Send(first));
    if (!req.Body.empty()) {
      backend::CallResourceResponse rest;
      rest.Body = req.Body;
      VT_RETURN_IF_ERROR(sender.Send(rest));
    }
    return nullptr;
  }

 private:
  backend::DataSourceInstanceSettings settings_;
  // Built by this initializer for each instance, so the routes exist before the first resource
  // call.
  std::shared_ptr<backend::CallResourceHandler> http_routes_ = NewHTTPRoutes();
};

}  // namespace

Result<instancemgmt::InstancePtr> NewTestInstance(const Context&,
                                                  backend::DataSourceInstanceSettings settings) {
  // TestInstance is local to this file, so callers reach it only through the interfaces it
  // implements.
  return instancemgmt::InstancePtr(std::make_shared<TestInstance>(std::move(settings)));
}

}  // namespace vt::testds
