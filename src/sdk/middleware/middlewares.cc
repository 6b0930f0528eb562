/*
 * Wraps a plugin's handler in a chain of steps that add tenant, logging, tracing, metrics, header
 * forwarding, HAR capture and error classification to its calls. A call enters through
 * MiddlewareHandler, where CallContext prepares the context; it then passes down the chain, and
 * its result comes back up through the same steps. Steps talk to each other through the context:
 * the outer ones add values for the inner ones, while the error source travels the other way,
 * recorded deep in the chain and read by outer steps after their call returns. This works only
 * because CallContext sets up the source before the chain runs.
 */
#include "sdk/middleware/middlewares.h"

#include <chrono>
#include <mutex>

#include "core/error_source.h"
#include "core/text.h"
#include "sdk/backend/context_values.h"
#include "sdk/middleware/around.h"
#include "sdk/tracing/span.h"

namespace vt::middleware {
namespace {

using backend::PluginContext;
using backend::QueryDataResponse;
using QDResult = Result<std::shared_ptr<QueryDataResponse>>;

// Serves the steps whose constructor takes nothing but the next handler. Tracing, Metrics and
// RequestLogger need a further argument, so their factory functions write the same lambda by hand.
template <class Derived>
std::shared_ptr<backend::HandlerMiddleware> Make() {
  return std::make_shared<HandlerMiddlewareFunc>(
      [](std::shared_ptr<Handler> next) { return std::make_shared<Derived>(std::move(next)); });
}

// ---- tenant ID ------------------------------------------------------------

class TenantID final : public AroundHandler<TenantID> {
 public:
  using AroundHandler::AroundHandler;
  // Passes the context on unchanged when the metadata has no tenant or an empty one, so later code
  // never sees an empty tenant ID set from here.
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view, const PluginContext&, const Call& call) {
    const auto& md = backend::IncomingMetadata(ctx);
    auto it = md.find("tenantid");
    if (it == md.end() || it->second.empty()) return call(ctx);
    return call(backend::WithTenantID(ctx, it->second));
  }
};

// ---- contextual logger ------------------------------------------------------

class ContextualLogger final : public AroundHandler<ContextualLogger> {
 public:
  using AroundHandler::AroundHandler;
  // Gathers alternating keys and values and attaches them to the context for the inner steps. Each
  // key must be added together with its value, since a missing half would shift all the pairs
  // after it.
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view, const PluginContext& pc, const Call& call) {
    log::Args attrs{"pluginId", pc.PluginID, "pluginVersion", pc.PluginVersion};
    // CallContext stores the endpoint; it is left out of the records when the context carries
    // none.
    std::string endpoint = backend::EndpointFromContext(ctx);
    if (!endpoint.empty()) {
      attrs.emplace_back("endpoint");
      attrs.emplace_back(endpoint);
    }
    const auto& sc = tracing::SpanFromContext(ctx)->GetSpanContext();
    // Without a valid span context there is no trace to link to, so no traceId is written rather
    // than a meaningless one.
    if (sc.IsValid()) {
      attrs.emplace_back("traceId");
      attrs.emplace_back(sc.trace_id.Hex());
    }
    if (pc.DataSourceInstanceSettings) {
      attrs.insert(attrs.end(), {"dsName", pc.DataSourceInstanceSettings->Name, "dsUid",
                                 pc.DataSourceInstanceSettings->UID});
      // The login is added only for requests that carry data source settings; for others the user
      // stays out of the log attributes.
      if (pc.User) attrs.insert(attrs.end(), {"uname", pc.User->Login});
    }
    // Attributes sent by the caller come last, after the ones derived from the request. Nothing
    // here removes a key that occurs in both.
    for (auto& a : ContextualAttributesFromIncomingContext(ctx)) attrs.push_back(std::move(a));
    return call(log::WithContextualAttributes(ctx, std::move(attrs)));
  }
};

// ---- tracing ------------------------------------------------------------------

class Tracing final : public AroundHandler<Tracing> {
 public:
  Tracing(std::shared_ptr<Handler> next, std::shared_ptr<tracing::Tracer> tracer)
      : AroundHandler(std::move(next)), tracer_(std::move(tracer)) {}
  // Runs the call inside a span. What is known beforehand goes in as start attributes; status and
  // source are added afterwards because they depend on the result.
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view endpoint, const PluginContext& pc,
           const Call& call) {
    // A null tracer means the process default, which is looked up on each call and not kept in the
    // member.
    auto tracer = tracer_ ? tracer_ : tracing::DefaultTracer();
    std::vector<tracing::Attribute> attrs{tracing::StringAttr("plugin_id", pc.PluginID),
                                          tracing::IntAttr("org_id", pc.OrgID)};
    if (pc.DataSourceInstanceSettings) {
      attrs.push_back(tracing::StringAttr("datasource_name", pc.DataSourceInstanceSettings->Name));
      attrs.push_back(tracing::StringAttr("datasource_uid", pc.DataSourceInstanceSettings->UID));
    }
    if (pc.User) attrs.push_back(tracing::StringAttr("user", pc.User->Login));
    auto [c, span] = tracer->Start(ctx, "sdk." + std::string(endpoint),
                                   {tracing::SpanKind::kInternal, std::move(attrs)});
    // The inner call gets the context returned by Start, not the original one, so that spans
    // started further in can become children of this span.
    R r = call(c);
    if (span->IsRecording()) {
      span->SetAttribute(tracing::StringAttr("request_status",
                                             std::string(RequestStatusText(RequestStatusOf(r)))));
      // Must be read after the call: the error source step may have changed the source to
      // downstream while the call ran.
      span->SetAttribute(tracing::StringAttr("status_source", SourceFromContext(c)));
      if (const Error& err = ErrorOf(r)) tracing::RecordSpanError(*span, err);
    }
    // Comes after the attributes and the error are set, since a span takes no more changes once it
    // has ended. It also runs for spans that are not recording.
    span->End();
    return r;
  }

 private:
  std::shared_ptr<tracing::Tracer> tracer_;
};

// ---- metrics ------------------------------------------------------------------

class Metrics final : public AroundHandler<Metrics> {
 public:
  // The counter vector is borrowed, not owned: the registry holds it and has to outlive this
  // handler.
  Metrics(std::shared_ptr<Handler> next, metrics::CounterVec* requests)
      : AroundHandler(std::move(next)), requests_(requests) {}
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view endpoint, const PluginContext&, const Call& call) {
    R r = call(ctx);
    // Label values are matched by position, so their order has to be the one given in
    // NewMetricsMiddleware: endpoint, status, status_source. Both status and source are final only
    // once the call has returned, which is why counting comes last.
    requests_
        ->WithLabelValues({std::string(endpoint),
                           std::string(RequestStatusText(RequestStatusOf(r))),
                           SourceFromContext(ctx)})
        .Inc();
    return r;
  }

 private:
  metrics::CounterVec* requests_;
};

// ---- request logger -------------------------------------------------------------

class RequestLogger final : public AroundHandler<RequestLogger> {
 public:
  RequestLogger(std::shared_ptr<Handler> next, log::Logger logger)
      : AroundHandler(std::move(next)), logger_(std::move(logger)) {}

  // Logs the start at debug level and the completion with status, duration and source. It may also
  // replace the result, so steps further out see what this one returns and not always what the
  // handler gave.
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view, const PluginContext&, const Call& call) {
    // Picks up the attributes that the contextual logger put in the context, so that step has to
    // be outside this one for its pairs to appear.
    log::Logger l = logger_.FromContext(ctx);
    l.Debug("Plugin Request Started");
    auto start = std::chrono::steady_clock::now();
    R r = call(ctx);
    // Only query results hold a response per query; for the other result types this block does not
    // compile and is dropped.
    if constexpr (std::is_same_v<R, QDResult>) {
      if (r.ok() && !r.value()) {
        // A success without a response is turned into an error. This keeps the loop below from
        // following a null pointer and lets the outer steps count the request as failed.
        r = QDResult(Error::New("both response and error are nil, but one must be provided"));
      }
      // Tested again because the step above may just have turned the result into an error.
      if (r.ok()) {
        for (const auto& [ref, resp] : r.value()->Responses) {
          if (!resp.Error) continue;
          // A query call can succeed as a whole while single queries fail, so each failed refID
          // gets its own record. A missing or invalid source is logged through SourceOrPlugin,
          // without changing the response.
          l.Error("Partial data response error",
                  {"refID", ref, "status", resp.Status, "error", resp.Error, "statusSource",
                   std::string(SourceOrPlugin(resp.ErrorSource))});
        }
      }
    }
    // Taken after the null check, so an absent response is reported with the status of the error
    // that replaced it.
    RequestStatus status = RequestStatusOf(r);
    log::Args args{"status", std::string(RequestStatusText(status)), "duration",
                   std::chrono::steady_clock::now() - start};
    if (const Error& err = ErrorOf(r)) args.insert(args.end(), {"error", err});
    args.insert(args.end(), {"statusSource", SourceFromContext(ctx)});
    // Statuses other than kError are logged as information, even when the record carries an error
    // value.
    if (status == RequestStatus::kError) {
      l.Error("Plugin Request Completed", std::move(args));
    } else {
      l.Info("Plugin Request Completed", std::move(args));
    }
    return r;
  }

 private:
  log::Logger logger_;
};

// ---- header and alert forwarding ---------------------------------------------------

// Both forward for QueryData, CheckHealth and CallResource only.
template <class Derived>
class ForwardingHandler : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  // Derived::Add is a static function that returns the context to use; the request itself goes on
  // unchanged. Overloads of Add absorb the different header types of the requests.
  QDResult QueryData(const Context& ctx, const backend::QueryDataRequest& req) override {
    return next().QueryData(Derived::Add(ctx, req.Headers), req);
  }
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override {
    return next().CheckHealth(Derived::Add(ctx, req.Headers), req);
  }
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& s) override {
    return next().CallResource(Derived::Add(ctx, req.Headers), req, s);
  }
};

// Copies the HTTP headers of the incoming request onto the outgoing HTTP requests made under the
// call's context. Nothing is sent here: the context carries a client middleware that acts when an
// HTTP client applies it.
class HeaderForwarding final : public ForwardingHandler<HeaderForwarding> {
 public:
  using ForwardingHandler::ForwardingHandler;
  template <class H>
  static Context Add(const Context& ctx, const H& headers) {
    backend::HeaderMap collected = backend::GetHTTPHeaders(headers);
    if (collected.empty()) return ctx;
    auto mw = httpclient::NamedMiddlewareFunc(
        "forward-http-headers",
        [collected = std::move(collected)](const httpclient::Options& opts,
                                           std::shared_ptr<httpclient::RoundTripper> next)
            -> std::shared_ptr<httpclient::RoundTripper> {
          // Forwarding is opt-in per client. Returning `next` itself leaves a client that did not
          // ask for it without an extra layer.
          if (!opts.ForwardHTTPHeaders) return next;
          // The inner lambda copies the headers instead of moving them, because the enclosing one
          // can be applied again for another client under the same context.
          return std::make_shared<httpclient::RoundTripperFunc>(
              [collected, next](const Context& c, httpclient::Request& req) {
                for (const auto& [name, values] : collected) {
                  // A header already set on the outgoing request wins. If the plugin set its own
                  // Authorization, for instance, the forwarded one is dropped, while absent names
                  // are filled in.
                  if (!req.header.count(name)) req.header[name] = values;
                }
                return next->RoundTrip(c, req);
              });
        });
    return httpclient::WithContextualMiddleware(ctx, {std::move(mw)});
  }
};

// Passes the FromAlert marker on to outgoing HTTP requests. Unlike header forwarding, it ignores
// the client's options and replaces a value already present.
class AlertForwarding final : public ForwardingHandler<AlertForwarding> {
 public:
  using ForwardingHandler::ForwardingHandler;
  // For requests whose headers are plain strings; a missing header becomes an empty value, which
  // With treats as nothing to forward.
  static Context Add(const Context& ctx, const backend::StringMap& headers) {
    auto it = headers.find("FromAlert");
    return With(ctx, it == headers.end() ? std::string() : it->second);
  }
  static Context Add(const Context& ctx, const backend::HeaderMap& headers) {
    return With(ctx, backend::GetHTTPHeader(headers, "FromAlert"));
  }

 private:
  static Context With(const Context& ctx, std::string value) {
    if (value.empty()) return ctx;
    auto mw = httpclient::NamedMiddlewareFunc(
        "alert-forwarding",
        [value = std::move(value)](const httpclient::Options&,
                                   std::shared_ptr<httpclient::RoundTripper> next)
            -> std::shared_ptr<httpclient::RoundTripper> {
          return std::make_shared<httpclient::RoundTripperFunc>(
              [value, next](const Context& c, httpclient::Request& req) {
                // Assignment, not insertion: whatever the plugin put under this name is replaced
                // by the single incoming value.
                req.header[CanonicalHeaderKey("FromAlert")] = {value};
                return next->RoundTrip(c, req);
              });
        });
    return httpclient::WithContextualMiddleware(ctx, {std::move(mw)});
  }
};

// ---- HAR capture -------------------------------------------------------------------

std::mutex g_har_mu;
// The factory object is allocated once and never freed, so it stays usable during static
// destruction. Callers must hold g_har_mu while they use the reference.
HarBufferFactory& HarFactory() {
  static auto* f = new HarBufferFactory();
  return *f;
}

// Records the HTTP traffic of a query call when the request asks for it, and returns the capture
// as an extra response entry. A failed call is turned into a successful one so that the capture
// can travel with the errors.
class HarCapture final : public BaseHandler {
 public:
  using BaseHandler::BaseHandler;
  QDResult QueryData(const Context& ctx, const backend::QueryDataRequest& req) override {
    auto flag = req.Headers.find("X-Vantrel-HAR-Capture");
    // The factory is copied under the lock and called after its release, so a slow factory does
    // not block other requests, and replacing it meanwhile does not affect this one.
    HarBufferFactory factory;
    {
      std::lock_guard<std::mutex> l(g_har_mu);
      factory = HarFactory();
    }
    // Capture needs the header with exactly the value "true" and an installed factory; "True" or
    // "1" leaves the call untouched.
    if (flag == req.Headers.end() || flag->second != "true" || !factory) {
      return next().QueryData(ctx, req);
    }
    std::shared_ptr<HarCaptureBuffer> buffer = factory();
    // The buffer belongs to this request alone, and its recorder reaches HTTP clients through the
    // context, so parallel queries do not mix their traffic.
    Context c = httpclient::WithContextualMiddleware(ctx, {buffer->Recorder()});
    QDResult r = next().QueryData(c, req);
    // With no traffic recorded, or none that can be rendered, the original result is returned,
    // failures included.
    if (buffer->Len() == 0) return r;
    auto har = buffer->ToHARString();
    if (!har.ok()) return r;
    // The entry is named after the data source: UID "abc" gives "__har__abc", and a request
    // without data source settings gives plain "__har__".
    std::string key = "__har__";
    if (req.PluginContext.DataSourceInstanceSettings) {
      key += req.PluginContext.DataSourceInstanceSettings->UID;
    }
    // A handler that answers neither a response nor an error has failed.
    Error failure = r.ok() && !r.value()
                        ? Error::New("both response and error are nil, but one must be provided")
                        : r.error();
    // On success this is the handler's own response object, so the entry added below changes it in
    // place; on failure it is a new one with an entry per query.
    std::shared_ptr<QueryDataResponse> resp = failure ? FailedResponse(req, failure) : r.value();
    // Checked before anything is written, so a query that really uses this refID keeps its data.
    // On this path a failed call also returns its original error, as `r` was not modified.
    if (resp->Responses.count(key)) {
      log::Default().FromContext(ctx).Warn(
          "HAR capture: reserved refID already used by the plugin response; skipping capture "
          "frame to avoid overwriting real data",
          {"refID", key});
      return r;
    }
    JsonWriter custom;
    custom.BeginObject().Key("har").String(*har);
    // The error text is stored next to the capture as well as in the entry's Error field, so the
    // frame explains the failure by itself.
    if (failure) custom.Key("queryError").String(failure.Message());
    custom.EndObject();
    auto frame = std::make_shared<data::Frame>(key);
    frame->meta = std::make_shared<data::FrameMeta>();
    frame->meta->custom = custom.Take();
    backend::DataResponse dr;
    dr.Frames.push_back(frame);
    dr.Error = failure;
    resp->Responses[key] = std::move(dr);
    return resp;
  }

 private:
  // The answer to a request whose call failed with `err`: the call returns
  // successfully to carry the capture, so every query gets the error, with
  // its source, instead of no entry (which the host reads as no data).
  static std::shared_ptr<QueryDataResponse> FailedResponse(const backend::QueryDataRequest& req,
                                                           const Error& err) {
    auto resp = backend::NewQueryDataResponse();
    // A source already attached to the error takes precedence; otherwise it is derived from
    // whether the error counts as downstream, with plugin as the fallback.
    const std::string source = ErrorSourceOf(err).value_or(
        std::string(IsDownstreamError(err) ? kSourceDownstream : kSourcePlugin));
    for (const backend::DataQuery& q : req.Queries) {
      // Keyed by refID, so two queries with the same refID share one entry.
      backend::DataResponse& dr = resp->Responses[q.RefID];
      dr.Error = err;
      dr.ErrorSource = source;
    }
    return resp;
  }
};

// ---- error source ------------------------------------------------------------------

class ErrorSourceMW final : public AroundHandler<ErrorSourceMW> {
 public:
  using AroundHandler::AroundHandler;
  // Decides whether a failure is the plugin's or a downstream service's, and records the latter in
  // the context for the outer steps. Query responses also get missing sources and statuses filled
  // in.
  template <class R, class Call>
  R Around(const Context& ctx, std::string_view, const PluginContext&, const Call& call) {
    R r = call(ctx);
    if (const Error& err = ErrorOf(r); err && IsDownstreamError(err)) {
      if (Error set = WithDownstreamSource(ctx)) {
        // Joins both errors, so that failing to record the source does not hide the error that
        // caused it.
        return R(Errorf("failed to set downstream error source: %w", Join({set, err})));
      }
    }
    if constexpr (std::is_same_v<R, QDResult>) {
      if (r.ok() && r.value() && !r.value()->Responses.empty()) {
        bool any_downstream = false, any_plugin = false;
        for (auto& [ref, resp] : r.value()->Responses) {
          if (!resp.Error) continue;
          // A valid source set by the plugin is kept; just a missing or unknown one is derived
          // from the error.
          if (!IsValidSource(resp.ErrorSource)) {
            resp.ErrorSource =
                std::string(IsDownstreamError(resp.Error) ? kSourceDownstream : kSourcePlugin);
          }
          // Likewise, a valid status stays and an invalid one is guessed from the error.
          if (!IsValidStatus(resp.Status)) resp.Status = GuessErrorStatus(resp.Error);
          (resp.ErrorSource == kSourceDownstream ? any_downstream : any_plugin) = true;
        }
        // The request counts as downstream only if all its failed queries do. With A failing
        // downstream and B in the plugin, the mark is left out; with A failing downstream and B
        // succeeding, it is set.
        if (any_downstream && !any_plugin) {
          if (Error set = WithDownstreamSource(ctx)) {
            return R(Errorf("failed to set downstream status source: %w", set));
          }
        }
      }
    }
    return r;
  }
};

// Builds the context that the chain relies on. It works for any request type with a PluginContext
// member, which lets all the endpoints share it.
template <class Req>
Context CallContext(const Context& ctx, std::string_view endpoint, const Req& req) {
  const PluginContext& pc = req.PluginContext;
  // Has to happen before the chain is entered: inner steps record the source through this context,
  // and outer steps read it back from theirs.
  Context c = InitSource(ctx);
  c = backend::WithEndpoint(c, endpoint);
  c = backend::WithPluginContext(c, pc);
  c = backend::WithVantrelConfig(c, pc.VantrelConfig);
  // User and user agent are optional; when absent, nothing is stored for them.
  if (pc.User) c = backend::WithUser(c, *pc.User);
  if (pc.UserAgent) c = backend::WithUserAgent(c, *pc.UserAgent);
  return c;
}

}  // namespace

// Affects requests that read the factory afterwards; those already running keep their copy. An
// empty function turns capture off.
void SetHarBufferFactory(HarBufferFactory f) {
  std::lock_guard<std::mutex> l(g_har_mu);
  HarFactory() = std::move(f);
}

std::shared_ptr<backend::HandlerMiddleware> NewTenantIDMiddleware() { return Make<TenantID>(); }
std::shared_ptr<backend::HandlerMiddleware> NewContextualLoggerMiddleware() {
  return Make<ContextualLogger>();
}
std::shared_ptr<backend::HandlerMiddleware> NewTracingMiddleware(
    std::shared_ptr<tracing::Tracer> tracer) {
  // Captures the tracer by copy, so the middleware keeps it alive and handlers built from it share
  // it.
  return std::make_shared<HandlerMiddlewareFunc>([tracer](std::shared_ptr<Handler> next) {
    return std::make_shared<Tracing>(std::move(next), tracer);
  });
}
std::shared_ptr<backend::HandlerMiddleware> NewMetricsMiddleware(metrics::Registry& registry) {
  // The name parts give "vantrel_plugin_request_total". The registry returns the vector registered
  // first for a name, so calling this twice on one registry yields two middlewares that add to the
  // same counter.
  auto* requests = &registry.NewCounterVec(metrics::FQName("vantrel", "plugin", "request_total"),
                                           "The total amount of plugin requests",
                                           {"endpoint", "status", "status_source"});
  return std::make_shared<HandlerMiddlewareFunc>([requests](std::shared_ptr<Handler> next) {
    return std::make_shared<Metrics>(std::move(next), requests);
  });
}
std::shared_ptr<backend::HandlerMiddleware> NewLoggerMiddleware(log::Logger logger) {
  return std::make_shared<HandlerMiddlewareFunc>([logger](std::shared_ptr<Handler> next) {
    return std::make_shared<RequestLogger>(std::move(next), logger);
  });
}
std::shared_ptr<backend::HandlerMiddleware> NewHeaderForwardingMiddleware() {
  return Make<HeaderForwarding>();
}
std::shared_ptr<backend::HandlerMiddleware> NewAlertForwardingMiddleware() {
  return Make<AlertForwarding>();
}
std::shared_ptr<backend::HandlerMiddleware> NewHarCaptureMiddleware() { return Make<HarCapture>(); }
std::shared_ptr<backend::HandlerMiddleware> NewErrorSourceMiddleware() {
  return Make<ErrorSourceMW>();
}

// The order matters. The contextual logger has to be outside the request logger, which uses its
// attributes, and the error source step has to be inside tracing, metrics and logging, which read
// the recorded source after their call.
MiddlewareList DefaultHandlerMiddlewares() {
  return {NewTenantIDMiddleware(),        NewContextualLoggerMiddleware(),
          NewTracingMiddleware(),         NewMetricsMiddleware(),
          NewLoggerMiddleware(),          NewHeaderForwardingMiddleware(),
          NewAlertForwardingMiddleware(), NewHarCaptureMiddleware(),
          NewErrorSourceMiddleware()};
}

log::Args ContextualAttributesFromIncomingContext(const Context& ctx) {
  std::vector<std::string> values;
  const auto& md = backend::IncomingMetadata(ctx);
  // The key can occur several times in the metadata, and all its values are collected, not just
  // the first.
  auto range = md.equal_range("loggerparamsctxmetadata");
  for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
  return ParseContextualAttributes(values);
}

// Turns "key:::value" texts into alternating keys and values. "team:::core" gives the pair team,
// core; a text without the separator or with an empty side is skipped, so the list stays even in
// length. Repeated keys are kept.
log::Args ParseContextualAttributes(const std::vector<std::string>& values) {
  log::Args out;
  for (const auto& value : values) {
    auto parts = Split(value, ":::");
    if (parts.size() == 2 && !parts[0].empty() && !parts[1].empty()) {
      out.emplace_back(parts[0]);
      out.emplace_back(parts[1]);
    }
  }
  return out;
}

// Rejects a null final handler here, at setup, instead of letting the first request fail on it.
// The returned handler is the one that prepares contexts, so calls should enter through it and not
// through the inner chain.
Result<std::shared_ptr<MiddlewareHandler>> HandlerFromMiddlewares(
    std::shared_ptr<Handler> final_handler, const MiddlewareList& middlewares) {
  if (!final_handler) return Error::New("finalHandler cannot be nil");
  return std::make_shared<MiddlewareHandler>(
      backend::ChainHandlerMiddlewares(std::move(final_handler), middlewares));
}

// This method and the ones below follow one pattern: build the call's context with the matching
// endpoint name, then let BaseHandler pass the call to the chain. A new endpoint needs the same
// override, or its calls reach the chain without an initialized source.
QDResult MiddlewareHandler::QueryData(const Context& ctx, const backend::QueryDataRequest& req) {
  return BaseHandler::QueryData(CallContext(ctx, backend::kEndpointQueryData, req), req);
}
Error MiddlewareHandler::QueryChunkedData(const Context& ctx,
                                          const backend::QueryChunkedDataRequest& req,
                                          backend::ChunkedDataWriter& w) {
  return BaseHandler::QueryChunkedData(CallContext(ctx, backend::kEndpointQueryChunkedData, req),
                                       req, w);
}
Result<backend::CheckHealthResult> MiddlewareHandler::CheckHealth(
    const Context& ctx, const backend::CheckHealthRequest& req) {
  return BaseHandler::CheckHealth(CallContext(ctx, backend::kEndpointCheckHealth, req), req);
}
Result<backend::CollectMetricsResult> MiddlewareHandler::CollectMetrics(
    const Context& ctx, const backend::CollectMetricsRequest& req) {
  return BaseHandler::CollectMetrics(CallContext(ctx, backend::kEndpointCollectMetrics, req), req);
}
// The sender is handed through by reference, so the response goes out during the call and the
// returned value tells only whether the call failed.
Error MiddlewareHandler::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                      backend::CallResourceResponseSender& s) {
  return BaseHandler::CallResource(CallContext(ctx, backend::kEndpointCallResource, req), req, s);
}
Result<backend::SubscribeStreamResponse> MiddlewareHandler::SubscribeStream(
    const Context& ctx, const backend::SubscribeStreamRequest& req) {
  return BaseHandler::SubscribeStream(CallContext(ctx, backend::kEndpointSubscribeStream, req),
                                      req);
}
Result<backend::PublishStreamResponse> MiddlewareHandler::PublishStream(
    const Context& ctx, const backend::PublishStreamRequest& req) {
  return BaseHandler::PublishStream(CallContext(ctx, backend::kEndpointPublishStream, req), req);
}
Error MiddlewareHandler::RunStream(const Context& ctx, const backend::RunStreamRequest& req,
                                   backend::StreamSender& s) {
  return BaseHandler::RunStream(CallContext(ctx, backend::kEndpointRunStream, req), req, s);
}
// Validation and mutation take the same request type, so the endpoint name is what tells them
// apart in the context.
Result<backend::ValidationResponse> MiddlewareHandler::ValidateAdmission(
    const Context& ctx, const backend::AdmissionRequest& req) {
  return BaseHandler::ValidateAdmission(CallContext(ctx, backend::kEndpointValidateAdmission, req),
                                        req);
}
Result<backend::MutationResponse> MiddlewareHandler::MutateAdmission(
    const Context& ctx, const backend::AdmissionRequest& req) {
  return BaseHandler::MutateAdmission(CallContext(ctx, backend::kEndpointMutateAdmission, req),
                                      req);
}
Result<backend::ConversionResponse> MiddlewareHandler::ConvertObjects(
    const Context& ctx, const backend::ConversionRequest& req) {
  return BaseHandler::ConvertObjects(CallContext(ctx, backend::kEndpointConvertObjects, req), req);
}

}  // namespace vt::middleware
