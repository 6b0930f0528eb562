// gRPC server interceptors applied to every call of the plugin's server:
// the standard Prometheus gRPC server metrics, and tracing of each call that
// continues a trace propagated by the host in the call metadata.
//
// The tracing interceptor starts a server span when the call's metadata
// arrives and ends it when the status is sent; handlers reach that span
// through `TraceContextForCall`, so their own spans become its children.
//
// Thread-safety: factories are shared by all calls; every function may be
// called from any thread.
#ifndef VT_SDK_GRPCSERVER_INTERCEPTORS_H_
#define VT_SDK_GRPCSERVER_INTERCEPTORS_H_

#include <grpcpp/support/server_interceptor.h>

#include <functional>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "sdk/metrics/registry.h"

namespace vt::grpcserver {

// Whether the server implements `service`/`method`.
using ServedMethodFilter = std::function<bool(std::string_view service, std::string_view method)>;

// The default filter: the methods of every protobuf service compiled into
// the process (the plugin protocol, the housekeeping services, reflection)
// and of gRPC's own health service.
bool IsCompiledInMethod(std::string_view service, std::string_view method);

// grpc_server_started_total, grpc_server_handled_total,
// grpc_server_msg_received_total, grpc_server_msg_sent_total and
// grpc_server_handling_seconds, registered (once) in `registry`. Calls of
// methods `served` rejects (the server answers them UNIMPLEMENTED) are all
// counted under grpc_service, grpc_method and grpc_type "unknown", so that
// invented method names cannot add series without bound.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(
    metrics::Registry& registry = metrics::Registry::Default(),
    ServedMethodFilter served = IsCompiledInMethod);

// Server spans named after the full method ("pluginv2.Data/QueryData"),
// continuing the trace of the global propagator's headers in the metadata.
// Calls of methods `served` rejects are all named "unknown/unknown" (with
// rpc.service and rpc.method "unknown"), so that invented method names
// cannot add span names without bound.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewTracingInterceptorFactory(
    ServedMethodFilter served = IsCompiledInMethod);

// `ctx` with the call's server span as the current span (unchanged when the
// call is not traced).
Context TraceContextForCall(const Context& ctx, const grpc::ServerContextBase* call);

// "OK", "Canceled", "Unknown", ... as gRPC code names are printed.
const char* CodeName(grpc::StatusCode code);

}  // namespace vt::grpcserver

#endif  // VT_SDK_GRPCSERVER_INTERCEPTORS_H_
