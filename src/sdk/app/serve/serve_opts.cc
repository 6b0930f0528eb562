#include "sdk/app/serve/serve_opts.h"

#include "core/format.h"
#include "sdk/grpcserver/interceptors.h"
#include "sdk/log/log.h"
#include "sdk/middleware/middlewares.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_budget.h"

namespace vt::serve {

Result<std::shared_ptr<GRPCServices>> GRPCServeOpts(const ServeOpts& opts) {
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->CheckHealthHandler = opts.CheckHealthHandler;
  handlers->CallResourceHandler = opts.CallResourceHandler;
  handlers->QueryDataHandler = opts.QueryDataHandler;
  handlers->QueryChunkedDataHandler = opts.QueryChunkedDataHandler;
  handlers->StreamHandler = opts.StreamHandler;
  handlers->AdmissionHandler = opts.AdmissionHandler;
  handlers->ConversionHandler = opts.ConversionHandler;

  // The default middlewares first (outermost), then the given ones.
  middleware::MiddlewareList mws = middleware::DefaultHandlerMiddlewares();
  mws.insert(mws.end(), opts.HandlerMiddlewares.begin(), opts.HandlerMiddlewares.end());
  auto wrapped = middleware::HandlerFromMiddlewares(handlers, mws);
  if (!wrapped.ok())
    return Errorf("failed to create handler with middlewares: %w", wrapped.error());
  std::shared_ptr<backend::Handler> chain = *wrapped;

  auto s = std::make_shared<GRPCServices>();
  s->handler_ = chain;
  s->settings_ = opts.GRPCSettings;
  // gRPC server metrics, then tracing of every call, then the given ones.
  s->interceptors_ = {[] { return grpcserver::NewMetricsInterceptorFactory(); },
                      [] { return grpcserver::NewTracingInterceptorFactory(); }};
  // Handlers continue the server span the tracing interceptor started.
  grpcplugin::SetCallContextHook(&grpcserver::TraceContextForCall);
  s->interceptors_.insert(s->interceptors_.end(), opts.ServerInterceptors.begin(),
                          opts.ServerInterceptors.end());
  s->options_ = opts.ServerOptions;
  // Shared by the data and resource services. A call's wait for it is part
  // of its trace and duration: the interceptors see the call from its start.
  const int64_t max_recv = opts.GRPCSettings.MaxReceiveMsgSize > 0
                               ? opts.GRPCSettings.MaxReceiveMsgSize
                               : kDefaultMaxReceiveMsgSize;
  const int64_t large = opts.GRPCSettings.LargeRequestBudget == 0
                            ? kDefaultLargeRequestBudget
                            : opts.GRPCSettings.LargeRequestBudget;
  const int64_t received = opts.GRPCSettings.ReceivedRequestBudget == 0
                               ? (large > 0 ? large : kDefaultLargeRequestBudget) + max_recv
                               : opts.GRPCSettings.ReceivedRequestBudget;
  auto gate = std::make_shared<transport::RequestGate>(received, max_recv, large);
  if (gate->reserve() < max_recv) {
    // A budget set below twice the largest message (a tight memory limit):
    // counting the whole message for a request being read would let one be
    // read only while almost nothing else is held.
    log::Default().Info(
        "received request budget is below twice the largest request: a request being read "
        "counts as half the budget",
        {"budgetBytes", received, "largestRequestBytes", max_recv, "readReservationBytes",
         gate->reserve()});
  }
  s->services_.push_back(std::make_unique<transport::DiagnosticsAdapter>(
      transport::DefaultMetricsGatherer(), opts.CheckHealthHandler ? chain : nullptr));
  s->names_.push_back("diagnostics");
  if (opts.CallResourceHandler) {
    s->services_.push_back(std::make_unique<transport::ResourceAdapter>(chain, gate));
    s->names_.push_back("resource");
  }
  if (opts.QueryDataHandler) {
    s->services_.push_back(std::make_unique<transport::DataAdapter>(
        chain, opts.QueryChunkedDataHandler ? chain : nullptr, gate));
    s->names_.push_back("data");
  }
  if (opts.StreamHandler) {
    s->services_.push_back(std::make_unique<transport::StreamAdapter>(chain));
    s->names_.push_back("stream");
  }
  // Admission and conversion services are not served by this program; their
  // methods answer UNIMPLEMENTED from the gRPC server.
  return s;
}

void GRPCServices::Configure(grpc::ServerBuilder& builder) const {
  if (settings_.MaxSendMsgSize > 0) {
    builder.SetMaxSendMessageSize(static_cast<int>(settings_.MaxSendMsgSize));
  }
  int64_t max_recv =
      settings_.MaxReceiveMsgSize > 0 ? settings_.MaxReceiveMsgSize : kDefaultMaxReceiveMsgSize;
  builder.SetMaxReceiveMessageSize(static_cast<int>(max_recv));
  // Without the bandwidth probe a stream's receive window stays at its
  // initial 64 KiB until its request is read, so a request the budget holds
  // back stays in the host. With it, gRPC widens every stream's window on a
  // fast connection, and a burst's unread requests arrive whole anyway.
  // Reading opens the window for the whole message either way.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  if (settings_.MaxConcurrentStreams > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, settings_.MaxConcurrentStreams);
  }
  if (!interceptors_.empty()) {
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    for (const auto& make : interceptors_) factories.push_back(make());
    builder.experimental().SetInterceptorCreators(std::move(factories));
  }
  for (const auto& option : options_) option(builder);
  for (const auto& service : services_) builder.RegisterService(service.get());
}

}  // namespace vt::serve
