// What the plugin serves: its handlers, the handler middlewares that wrap
// them, and the gRPC server settings. GRPCServeOpts turns these into the
// protocol services to register and the server options to apply.
//
// A ServeOpts is filled once at start and read-only afterwards.
#ifndef VT_SDK_APP_SERVE_SERVE_OPTS_H_
#define VT_SDK_APP_SERVE_SERVE_OPTS_H_

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/transport/adapters.h"

namespace vt::serve {

struct GRPCSettings {
  int64_t MaxReceiveMsgSize = 0;  // bytes; 16 MiB when not positive
  int64_t MaxSendMsgSize = 0;     // bytes; unlimited when not positive
  // Calls served at once on one connection (the host's); more wait in the
  // host until one ends. gRPC's own limit when not positive.
  int MaxConcurrentStreams = 0;
  // Bytes of query and resource-call requests received and not yet
  // answered. A request is read only when it fits beside them; until then
  // its bytes stay in the host. Its size is unknown until it is read, so a
  // request being read counts as the largest message accepted
  // (MaxReceiveMsgSize), or as half this budget when that is less (logged
  // once at start): a small budget still lets small requests be read
  // beside the ones held. Calls wait their turn in arrival order, small
  // ones included. When 0: the large-request budget plus the largest
  // message, so that one large request can be read while the large
  // handlers run. No bound when negative.
  int64_t ReceivedRequestBudget = 0;
  // Bytes of large requests (queries and resource calls of at least
  // transport::kLargeRequestBytes) whose handlers run at once; a large request that
  // does not fit waits, received, until earlier ones end. A handler holds a
  // few times its request's size (the request model, copies, a parsed
  // document), so this bounds the bulk of a burst's memory; smaller calls
  // never wait for it. kDefaultLargeRequestBudget when 0; no bound when
  // negative.
  int64_t LargeRequestBudget = 0;
};

inline constexpr int64_t kDefaultMaxReceiveMsgSize = 16 * 1024 * 1024;
inline constexpr int64_t kDefaultLargeRequestBudget = 32 << 20;

using InterceptorFactoryFunc =
    std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>;

struct ServeOpts {
  std::shared_ptr<backend::CheckHealthHandler> CheckHealthHandler;
  std::shared_ptr<backend::CallResourceHandler> CallResourceHandler;
  std::shared_ptr<backend::QueryDataHandler> QueryDataHandler;
  std::shared_ptr<backend::QueryChunkedDataHandler> QueryChunkedDataHandler;
  std::shared_ptr<backend::StreamHandler> StreamHandler;
  std::shared_ptr<backend::AdmissionHandler> AdmissionHandler;
  std::shared_ptr<backend::ConversionHandler> ConversionHandler;
  serve::GRPCSettings GRPCSettings;
  // Outermost first; the serving layer wraps the handlers in these.
  std::vector<std::shared_ptr<backend::HandlerMiddleware>> HandlerMiddlewares;
  // gRPC server interceptors (metrics, tracing ...), outermost first. Panic
  // recovery is built into every service and needs no interceptor.
  std::vector<InterceptorFactoryFunc> ServerInterceptors;
  // Further server options, applied after the message sizes and
  // interceptors.
  std::vector<std::function<void(grpc::ServerBuilder&)>> ServerOptions;
};

// The protocol services chosen from a ServeOpts, and how to configure a
// server for them.
class GRPCServices {
 public:
  // Names of the registered services, in order: "diagnostics", "resource",
  // "data", "stream".
  const std::vector<std::string>& names() const { return names_; }
  // The handler chain the adapters call.
  const std::shared_ptr<backend::Handler>& handler() const { return handler_; }
  // Applies the server options and registers the services.
  // REQUIRES: this object outlives the server.
  void Configure(grpc::ServerBuilder& builder) const;

 private:
  friend Result<std::shared_ptr<GRPCServices>> GRPCServeOpts(const ServeOpts& opts);

  std::vector<std::string> names_;
  std::shared_ptr<backend::Handler> handler_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  GRPCSettings settings_;
  std::vector<InterceptorFactoryFunc> interceptors_;
  std::vector<std::function<void(grpc::ServerBuilder&)>> options_;
};

// Fails with "failed to create handler with middlewares: %w".
Result<std::shared_ptr<GRPCServices>> GRPCServeOpts(const ServeOpts& opts);

}  // namespace vt::serve

#endif  // VT_SDK_APP_SERVE_SERVE_OPTS_H_
