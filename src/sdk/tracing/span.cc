/*
 * Converts trace and span IDs to and from hex, generates new ones, and keeps the current span in a
 * Context. A remote span context is wrapped in a span that records nothing, so it can be read
 * through the same interface as a local span. Both kinds are stored under kSpanKey, so setting one
 * hides the other in the new context.
 */
#include "sdk/tracing/span.h"

#include <random>

#include "core/encoding.h"

namespace vt::tracing {
namespace {

const ContextKey<std::shared_ptr<Span>> kSpanKey{"tracing.span"};

template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& b) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), N));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not allowed on the wire
}

template <size_t N>
bool FromHexInto(std::string_view hex, std::array<uint8_t, N>* out) {
  // After a false result *out may be partly written. All zeros are accepted, so callers must test
  // IsValid separately.
  if (hex.size() != N * 2) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

template <size_t N>
bool NonZero(const std::array<uint8_t, N>& b) {
  for (uint8_t x : b) {
    if (x) return true;
  }
  return false;
}

class NonRecording final : public Span {
 public:
  explicit NonRecording(SpanContext sc) : sc_(std::move(sc)) {}
  const SpanContext& GetSpanContext() const override { return sc_; }
  bool IsRecording() const override { return false; }
  void SetAttribute(Attribute) override {}
  void AddEvent(std::string, std::vector<Attribute>) override {}
  void SetStatus(StatusCode, std::string) override {}
  void RecordError(const Error&) override {}
  void End() override {}

 private:
  SpanContext sc_;
};

// Each thread has its own generator, seeded once on first use, so drawing numbers needs no lock.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }());
  return rng;
}

}  // namespace

bool TraceID::IsValid() const { return NonZero(bytes); }
std::string TraceID::Hex() const { return ToHex(bytes); }
bool TraceID::FromHex(std::string_view hex, TraceID* out) { return FromHexInto(hex, &out->bytes); }
bool SpanID::IsValid() const { return NonZero(bytes); }
std::string SpanID::Hex() const { return ToHex(bytes); }
bool SpanID::FromHex(std::string_view hex, SpanID* out) { return FromHexInto(hex, &out->bytes); }

std::shared_ptr<Span> NonRecordingSpan(SpanContext sc) {
  return std::make_shared<NonRecording>(std::move(sc));
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  // The fallback is one shared span with an invalid context, which lets callers dereference the
  // result unchecked, provided ContextWithSpan was not given null.
  if (const auto* s = ctx.Value(kSpanKey)) return *s;
  static const std::shared_ptr<Span> kInvalid = NonRecordingSpan(SpanContext{});
  return kInvalid;
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext sc) {
  sc.remote = true;
  return ContextWithSpan(ctx, NonRecordingSpan(std::move(sc)));
}

Error RecordSpanError(Span& span, const Error& err) {
  // A non-error leaves the span untouched. err comes back either way, so a call can stand directly
  // in a return statement.
  if (!err) return err;
  span.SetStatus(StatusCode::kError, err.Message());
  span.RecordError(err);
  return err;
}

TraceID NewTraceID() {
  TraceID id;
  // Repeated until some byte is non-zero, as an all-zero ID is invalid. Bytes are stored
  // big-endian: the shift is 56 for i = 0 and 0 for i = 7. The second draw fills bytes 8 to 15,
  // the ones the ratio sampler reads.
  do {
    uint64_t a = Rng()(), b = Rng()();
    for (int i = 0; i < 8; ++i) {
      id.bytes[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
      id.bytes[8 + i] = static_cast<uint8_t>(b >> (56 - 8 * i));
    }
  } while (!id.IsValid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do {
    uint64_t a = Rng()();
    for (int i = 0; i < 8; ++i) id.bytes[i] = static_cast<uint8_t>(a >> (56 - 8 * i));
  } while (!id.IsValid());
  return id;
}

}  // namespace vt::tracing
