/*
 * Answers data, health and resource calls with fixed or echoed content, so that a host can be
 * exercised with nothing behind it. NewTestInstance moves the settings into a shared instance; the
 * handlers use only those settings and their own request, and the one setting they read is the
 * name, which comes back in each frame. No handler changes the instance, so calls need no order.
 */
#include "main/test_datasource.h"

#include "core/json.h"
#include "core/panic.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/data/field.h"

namespace vt::testds {
namespace {

class TestInstance final : public instancemgmt::Instance,
                           public backend::QueryDataHandler,
                           public backend::CheckHealthHandler,
                           public backend::CallResourceHandler {
 public:
  explicit TestInstance(backend::DataSourceInstanceSettings s) : settings_(std::move(s)) {}

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context&, const backend::QueryDataRequest& req) override {
    auto resp = backend::NewQueryDataResponse();
    for (const auto& q : req.Queries) {
      auto frame = data::NewFrame(
          q.RefID, data::NewField("time", std::nullopt, std::vector<int64_t>{q.TimeRange.From.UnixMillis()}),
          data::NewField("value", std::nullopt, std::vector<double>{42.5}),
          data::NewField("datasource", std::nullopt, std::vector<std::string>{settings_.Name}));
      // Indexing creates the response on first use, so two queries with the same RefID put two
      // frames under one entry.
      resp->Responses[q.RefID].Frames.push_back(std::move(frame));
    }
    return resp;
  }

  Result<backend::CheckHealthResult> CheckHealth(const Context&,
                                                 const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "Data source is working", ""};
  }

  // "/panic" raises a programming error (to exercise recovery); anything
  // else is echoed: status 200, the body in several parts.
  Error CallResource(const Context&, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override {
    // The match is exact and has no leading slash. Nothing has been sent by then, so the caller
    // sees the exception and no partial answer.
    if (req.Path == "panic") throw Panic("test panic");
    JsonWriter w;
    w.BeginObject().Key("method").String(req.Method).Key("path").String(req.Path);
    w.Key("url").String(req.URL).Key("bodyLength").Int(static_cast<int64_t>(req.Body.size()));
    w.EndObject();
    backend::CallResourceResponse first;
    first.Status = 200;
    first.Headers["Content-Type"] = {"application/json"};
    first.Body = w.Take();
    // A failed send ends the call here, and the body part is not tried.
    VT_RETURN_IF_ERROR(sender.Send(first));
    // An empty body gives a single part. The second part sets no status or headers, since those
    // went out with the first.
    if (!req.Body.empty()) {
      backend::CallResourceResponse rest;
      rest.Body = req.Body;
      VT_RETURN_IF_ERROR(sender.Send(rest));
    }
    return nullptr;
  }

 private:
  backend::DataSourceInstanceSettings settings_;
};

}  // namespace

Result<instancemgmt::InstancePtr> NewTestInstance(const Context&,
                                                  backend::DataSourceInstanceSettings settings) {
  return instancemgmt::InstancePtr(std::make_shared<TestInstance>(std::move(settings)));
}

}  // namespace vt::testds
