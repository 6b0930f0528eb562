// Text-map propagators: carry a span context (and baggage) across process
// boundaries in string headers or gRPC metadata.
//
// Thread-safety: propagators are immutable; Inject/Extract may run on any
// thread.
#ifndef VT_SDK_TRACING_PROPAGATOR_H_
#define VT_SDK_TRACING_PROPAGATOR_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vt::tracing {

// Reads and writes header-like string pairs. Keys are compared without
// regard to case by the carriers below.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string value) = 0;
};

// A carrier over a map with lower-case keys (gRPC metadata style).
class MapCarrier final : public TextMapCarrier {
 public:
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::map<std::string, std::string>& values() { return values_; }

 private:
  std::map<std::string, std::string> values_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const Context& ctx, TextMapCarrier& carrier) const = 0;
  virtual Context Extract(const Context& ctx, const TextMapCarrier& carrier) const = 0;
  // The header names this propagator uses.
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C trace context: "traceparent" and "tracestate".
std::shared_ptr<TextMapPropagator> TraceContextPropagator();
// W3C baggage: "baggage" (carried through unchanged).
std::shared_ptr<TextMapPropagator> BaggagePropagator();
// Jaeger: "uber-trace-id" as trace:span:parent:flags.
std::shared_ptr<TextMapPropagator> JaegerPropagator();
// Runs the given propagators in order.
std::shared_ptr<TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> list);

// A propagator from a comma-separated list of "w3c" and "jaeger" (empty
// items skipped). One item gives that propagator, several a composite in
// the given order, none the composite of W3C trace context and baggage.
// Any other item fails with "unsupported OpenTelemetry propagator: %q".
Result<std::shared_ptr<TextMapPropagator>> NewTextMapPropagator(std::string_view list);

// The process-wide propagator (W3C trace context until set).
std::shared_ptr<TextMapPropagator> GlobalPropagator();
void SetGlobalPropagator(std::shared_ptr<TextMapPropagator> p);

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_PROPAGATOR_H_
