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

#include <memory>

#include "core/context.h"
#include "sdk/metrics/registry.h"

namespace vt::grpcserver {

// grpc_server_started_total, grpc_server_handled_total,
// grpc_server_msg_received_total, grpc_server_msg_sent_total and
// grpc_server_handling_seconds, registered (once) in `registry`.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(
    metrics::Registry& registry = metrics::Registry::Default());

// Server spans named after the full method ("pluginv2.Data/QueryData"),
// continuing the trace of the global propagator's headers in the metadata.
std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewTracingInterceptorFactory();

// `ctx` with the call's server span as the current span (unchanged when the
// call is not traced).
Context TraceContextForCall(const Context& ctx, const grpc::ServerContextBase* call);

// "OK", "Canceled", "Unknown", ... as gRPC code names are printed.
const char* CodeName(grpc::StatusCode code);

}  // namespace vt::grpcserver

#endif  // VT_SDK_GRPCSERVER_INTERCEPTORS_H_
