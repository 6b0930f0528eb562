// Exports spans to an OTLP/gRPC receiver (TraceService/Export) without
// transport security.
//
// Thread-safety: Export may be called from any thread (the batching
// processor calls it from one).
#ifndef VT_SDK_TRACING_OTLP_EXPORTER_H_
#define VT_SDK_TRACING_OTLP_EXPORTER_H_

#include <memory>
#include <string>

#include "sdk/tracing/tracer.h"

namespace vt::tracing {

// `address` is host:port. Fails only on an unusable address; an
// unreachable receiver shows up as failed exports.
Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address);

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_OTLP_EXPORTER_H_
