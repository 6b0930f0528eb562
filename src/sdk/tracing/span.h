// Spans and span contexts: the tracing model the rest of the code uses.
//
// A span is started by a `Tracer` (tracer.h) and ended exactly once; a
// non-recording span only carries its context, so that tracing that is
// switched off costs next to nothing. The current span travels in a
// `vt::Context`.
//
// Thread-safety: every method of Span is safe from any thread.
#ifndef VT_SDK_TRACING_SPAN_H_
#define VT_SDK_TRACING_SPAN_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vt::tracing {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 32 lower-case hex digits
  static bool FromHex(std::string_view hex, TraceID* out);
  friend bool operator==(const TraceID&, const TraceID&) = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lower-case hex digits
  static bool FromHex(std::string_view hex, SpanID* out);
  friend bool operator==(const SpanID&, const SpanID&) = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;
  bool remote = false;

  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (flags & kFlagSampled) != 0; }
};

using AttributeValue = std::variant<std::string, bool, int64_t, double>;
struct Attribute {
  std::string key;
  AttributeValue value;
};
// Convenience constructors.
inline Attribute StringAttr(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
inline Attribute IntAttr(std::string k, int64_t v) { return {std::move(k), v}; }
inline Attribute BoolAttr(std::string k, bool v) { return {std::move(k), v}; }

enum class SpanKind {
  kUnspecified = 0,
  kInternal = 1,
  kServer = 2,
  kClient = 3,
  kProducer = 4,
  kConsumer = 5
};
enum class StatusCode { kUnset = 0, kOk = 1, kError = 2 };

class Span {
 public:
  virtual ~Span() = default;
  virtual const SpanContext& GetSpanContext() const = 0;
  virtual bool IsRecording() const = 0;
  virtual void SetAttribute(Attribute a) = 0;
  void SetAttributes(std::vector<Attribute> as) {
    for (auto& a : as) SetAttribute(std::move(a));
  }
  virtual void AddEvent(std::string name, std::vector<Attribute> attrs = {}) = 0;
  virtual void SetStatus(StatusCode code, std::string description) = 0;
  // Adds an "exception" event with the error's message and type.
  virtual void RecordError(const Error& err) = 0;
  // Ends the span; later calls do nothing.
  virtual void End() = 0;
};

// A span that records nothing and only carries `sc`.
std::shared_ptr<Span> NonRecordingSpan(SpanContext sc);

// The current span of a context (a non-recording, invalid span when none).
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// A context whose parent is a span context received from a peer.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc);

// Marks the span failed with the error's message, records the error, and
// returns it.
Error RecordSpanError(Span& span, const Error& err);

// Fresh random identifiers.
TraceID NewTraceID();
SpanID NewSpanID();

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_SPAN_H_
