// AroundHandler: the skeleton of the middlewares that wrap every operation
// but QueryChunkedData (which they pass on untouched) in the same way.
//
// Derived must provide
//   template <class R, class Call>
//   R Around(const Context& ctx, std::string_view endpoint,
//            const backend::PluginContext& pc, const Call& call);
// where `call(ctx)` runs the rest of the chain and returns R (an Error or a
// Result<T>). `RequestStatusOf` derives the request status of any R.
#ifndef VT_SDK_MIDDLEWARE_AROUND_H_
#define VT_SDK_MIDDLEWARE_AROUND_H_

#include "sdk/backend/context_values.h"
#include "sdk/middleware/base_handler.h"
#include "sdk/middleware/status.h"

namespace vt::middleware {

// Plain errors carry no payload, so the error alone decides the status. This overload serves
// CallResource and RunStream.
inline RequestStatus RequestStatusOf(const Error& err) { return RequestStatusFromError(err); }
// QueryData needs its own overload because its response carries an error per refID, which a check
// of the outer error would miss. The response is handed over along with the error, or as null when
// the call failed. Being a non-template, this overload wins over the generic one below for exactly
// this type.
inline RequestStatus RequestStatusOf(const Result<std::shared_ptr<backend::QueryDataResponse>>& r) {
  return RequestStatusFromQueryDataResponse(r.ok() ? r.value().get() : nullptr, r.error());
}
// Fallback for the other Result types. It reads error() without checking ok(), so a successful
// result must yield an Error that tests false.
template <class T>
RequestStatus RequestStatusOf(const Result<T>& r) {
  return RequestStatusFromError(r.error());
}
// ErrorOf lets one Around body test the error of either return shape. It returns a reference into
// its argument, so the result must stay alive, and must not be reassigned, while the reference is
// in use.
inline const Error& ErrorOf(const Error& err) { return err; }
template <class T>
const Error& ErrorOf(const Result<T>& r) {
  return r.error();
}

// Uses the curiously recurring template pattern: Around is a template and so cannot be virtual,
// and self() binds the call to Derived's version at compile time. Around has to be accessible from
// here, which is why the derived classes declare it public.
template <class Derived>
class AroundHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;

  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override {
    // The lambda captures the request by reference and takes the context as a parameter, so Around
    // can pass an extended context inward but cannot swap the request. It is valid only until
    // Around returns and must not be stored. The operation runs as often as Around invokes it, and
    // skipping it cuts off the rest of the chain.
    return self().template Around<Result<std::shared_ptr<backend::QueryDataResponse>>>(
        ctx, backend::kEndpointQueryData, req.PluginContext,
        [&](const Context& c) { return next().QueryData(c, req); });
  }
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override {
    return self().template Around<Result<backend::CheckHealthResult>>(
        ctx, backend::kEndpointCheckHealth, req.PluginContext,
        [&](const Context& c) { return next().CheckHealth(c, req); });
  }
  Result<backend::CollectMetricsResult> CollectMetrics(
      const Context& ctx, const backend::CollectMetricsRequest& req) override {
    return self().template Around<Result<backend::CollectMetricsResult>>(
        ctx, backend::kEndpointCollectMetrics, req.PluginContext,
        [&](const Context& c) { return next().CollectMetrics(c, req); });
  }
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& s) override {
    // The sender goes straight to the next handler, so Around sees only the final error and none
    // of the responses sent on the way.
    return self().template Around<Error>(
        ctx, backend::kEndpointCallResource, req.PluginContext,
        [&](const Context& c) { return next().CallResource(c, req, s); });
  }
  Result<backend::SubscribeStreamResponse> SubscribeStream(
      const Context& ctx, const backend::SubscribeStreamRequest& req) override {
    return self().template Around<Result<backend::SubscribeStreamResponse>>(
        ctx, backend::kEndpointSubscribeStream, req.PluginContext,
        [&](const Context& c) { return next().SubscribeStream(c, req); });
  }
  Result<backend::PublishStreamResponse> PublishStream(
      const Context& ctx, const backend::PublishStreamRequest& req) override {
    return self().template Around<Result<backend::PublishStreamResponse>>(
        ctx, backend::kEndpointPublishStream, req.PluginContext,
        [&](const Context& c) { return next().PublishStream(c, req); });
  }
  Error RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                  backend::StreamSender& s) override {
    // As with CallResource, the sender bypasses Around. Code placed after the inner call runs only
    // once the stream has ended, so a measured duration covers the stream's whole life.
    return self().template Around<Error>(
        ctx, backend::kEndpointRunStream, req.PluginContext,
        [&](const Context& c) { return next().RunStream(c, req, s); });
  }
  Result<backend::ValidationResponse> ValidateAdmission(
      const Context& ctx, const backend::AdmissionRequest& req) override {
    // ValidateAdmission and MutateAdmission take the same request type, so the endpoint constant
    // is what tells them apart inside Around.
    return self().template Around<Result<backend::ValidationResponse>>(
        ctx, backend::kEndpointValidateAdmission, req.PluginContext,
        [&](const Context& c) { return next().ValidateAdmission(c, req); });
  }
  Result<backend::MutationResponse> MutateAdmission(const Context& ctx,
                                                    const backend::AdmissionRequest& req) override {
    return self().template Around<Result<backend::MutationResponse>>(
        ctx, backend::kEndpointMutateAdmission, req.PluginContext,
        [&](const Context& c) { return next().MutateAdmission(c, req); });
  }
  Result<backend::ConversionResponse> ConvertObjects(
      const Context& ctx, const backend::ConversionRequest& req) override {
    return self().template Around<Result<backend::ConversionResponse>>(
        ctx, backend::kEndpointConvertObjects, req.PluginContext,
        [&](const Context& c) { return next().ConvertObjects(c, req); });
  }

 private:
  // The cast is valid only if Derived is the very class that inherits from this AroundHandler.
  // Naming another class as the template argument would compile but give undefined behaviour.
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace vt::middleware

#endif  // VT_SDK_MIDDLEWARE_AROUND_H_
