#include "sdk/app/serve/serve_opts.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>

#include "core/format.h"
#include "sdk/genproto/pluginv2/backend.pb.h"
#include "sdk/grpcserver/interceptors.h"
#include "sdk/middleware/middlewares.h"
#include "sdk/transport/grpcplugin/call_context.h"
#include "sdk/transport/request_message.h"

namespace vt::serve {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

// Admits large requests in arrival order while their bytes fit the budget.
// A request larger than the whole budget runs alone.
class RequestBudget {
 public:
  explicit RequestBudget(int64_t bytes) : budget_(bytes) {}

  // Blocks until `bytes` are admitted, or gives up once `cancelled` says
  // so (checked every 100 ms). Returns the bytes taken: 0 when given up.
  int64_t Acquire(int64_t bytes, ServerRpcInfo* info) {
    std::unique_lock<std::mutex> l(mu_);
    auto me = waiting_.insert(waiting_.end(), bytes);
    for (;;) {
      if (me == waiting_.begin() && (in_use_ == 0 || in_use_ + bytes <= budget_)) {
        waiting_.erase(me);
        in_use_ += bytes;
        // The next in line may fit too.
        cv_.notify_all();
        return bytes;
      }
      // Deadline passed or the host gave up: let the handler see it.
      if (info->server_context()->IsCancelled()) {
        waiting_.erase(me);
        cv_.notify_all();
        return 0;
      }
      cv_.wait_for(l, std::chrono::milliseconds(100));
    }
  }

  void Release(int64_t bytes) {
    {
      std::lock_guard<std::mutex> l(mu_);
      in_use_ -= bytes;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int64_t budget_;
  int64_t in_use_ = 0;
  std::list<int64_t> waiting_;  // sizes, first come first
};

using RequestSizeFunc = int64_t (*)(void* request);

// The request of a method registered with RequestMessage<M> (the adapters).
template <class M>
int64_t RequestSize(void* request) {
  return static_cast<int64_t>(
      static_cast<transport::RequestMessage<M>*>(request)->message.ByteSizeLong());
}

// The methods that carry large bodies.
RequestSizeFunc SizeFuncFor(std::string_view method) {
  if (method == "/pluginv2.Data/QueryData") return &RequestSize<pluginv2::QueryDataRequest>;
  if (method == "/pluginv2.Data/QueryChunkedData") {
    return &RequestSize<pluginv2::QueryChunkedDataRequest>;
  }
  if (method == "/pluginv2.Resource/CallResource") {
    return &RequestSize<pluginv2::CallResourceRequest>;
  }
  return nullptr;
}

// Holds a large request, once parsed, until the budget admits it, and gives
// its bytes back when the call ends (the interceptor lives as long as the
// call).
class BudgetInterceptor final : public grpc::experimental::Interceptor {
 public:
  BudgetInterceptor(RequestBudget* budget, ServerRpcInfo* info, RequestSizeFunc size)
      : budget_(budget), info_(info), size_(size) {}
  ~BudgetInterceptor() override {
    if (taken_ > 0) budget_->Release(taken_);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Null when the bytes were no message: nothing runs then.
      if (void* request = methods->GetRecvMessage(); request != nullptr && taken_ == 0) {
        const int64_t bytes = size_(request);
        if (bytes >= kLargeRequestBytes) taken_ = budget_->Acquire(bytes, info_);
      }
    }
    methods->Proceed();
  }

 private:
  RequestBudget* const budget_;
  ServerRpcInfo* const info_;
  const RequestSizeFunc size_;
  int64_t taken_ = 0;
};

class BudgetFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit BudgetFactory(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    RequestSizeFunc size = SizeFuncFor(info->method() ? info->method() : "");
    return size ? new BudgetInterceptor(budget_.get(), info, size) : nullptr;
  }

 private:
  std::shared_ptr<RequestBudget> budget_;
};

}  // namespace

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
  // After metrics and tracing, so that a call's trace and duration include
  // its wait for the budget.
  int64_t budget = opts.GRPCSettings.LargeRequestBudget;
  if (budget == 0) budget = kDefaultLargeRequestBudget;
  if (budget > 0) {
    auto shared = std::make_shared<RequestBudget>(budget);
    s->interceptors_.push_back([shared] { return std::make_unique<BudgetFactory>(shared); });
  }
  s->interceptors_.insert(s->interceptors_.end(), opts.ServerInterceptors.begin(),
                          opts.ServerInterceptors.end());
  s->options_ = opts.ServerOptions;
  s->services_.push_back(std::make_unique<transport::DiagnosticsAdapter>(
      transport::DefaultMetricsGatherer(), opts.CheckHealthHandler ? chain : nullptr));
  s->names_.push_back("diagnostics");
  if (opts.CallResourceHandler) {
    s->services_.push_back(std::make_unique<transport::ResourceAdapter>(chain));
    s->names_.push_back("resource");
  }
  if (opts.QueryDataHandler) {
    s->services_.push_back(std::make_unique<transport::DataAdapter>(
        chain, opts.QueryChunkedDataHandler ? chain : nullptr));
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
