/*
 * Carries a span context or baggage between a Context and the string headers of a carrier. Inject
 * writes headers from the context. Extract parses them and returns a context holding the result,
 * or the one it was given when the header is absent or malformed, so bad input is ignored rather
 * than reported. Composite chains several such propagators, and NewTextMapPropagator picks them
 * from a configuration list. One process-wide propagator sits in a slot that the global getter and
 * setter reach under g_mu.
 */
#include "sdk/tracing/propagator.h"

#include <mutex>

#include "core/format.h"
#include "core/text.h"
#include "sdk/tracing/span.h"

namespace vt::tracing {
namespace {

const ContextKey<std::string> kBaggageKey{"tracing.baggage"};

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& c) const override {
    // The shared pointer returned here is a temporary, but the reference stays valid because ctx,
    // or the static invalid span, still owns the span.
    const SpanContext& sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    c.Set("traceparent",
          "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + (sc.IsSampled() ? "-01" : "-00"));
    if (!sc.trace_state.empty()) c.Set("tracestate", sc.trace_state);
  }

  Context Extract(const Context& ctx, const TextMapCarrier& c) const override {
    std::string h = c.Get("traceparent");
    // version-traceid-spanid-flags; future versions may append fields.
    if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return ctx;
    std::string_view v(h);
    if (v.substr(0, 2) == "ff") return ctx;
    // Version 00 must be exactly 55 long. A later version may be longer, but then character 55 has
    // to be a dash, so that the flags field really ends there.
    if (v.substr(0, 2) == "00" && h.size() != 55) return ctx;
    if (h.size() > 55 && h[55] != '-') return ctx;
    SpanContext sc;
    if (!TraceID::FromHex(v.substr(3, 32), &sc.trace_id) ||
        !SpanID::FromHex(v.substr(36, 16), &sc.span_id)) {
      return ctx;
    }
    auto hexv = [](char ch) {
      return ch >= '0' && ch <= '9' ? ch - '0' : (ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1);
    };
    int hi = hexv(h[53]), lo = hexv(h[54]);
    if (hi < 0 || lo < 0 || hexv(h[0]) < 0 || hexv(h[1]) < 0) return ctx;
    // Flag bits other than "sampled" are dropped, so they do not travel on through Inject.
    sc.flags = static_cast<uint8_t>((hi << 4 | lo) & kFlagSampled);
    if (!sc.IsValid()) return ctx;
    sc.trace_state = c.Get("tracestate");
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }

  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

class Baggage final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& c) const override {
    if (const auto* b = ctx.Value(kBaggageKey); b && !b->empty()) c.Set("baggage", *b);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& c) const override {
    std::string b = c.Get("baggage");
    // Members are name=value pairs; a header with a malformed member is
    // dropped whole, as a receiver must not act on a partial list.
    if (b.empty() || b.size() > 8192) return ctx;
    // Only the presence of a name is checked: "a=1,b" fails because b has no '=', and "=1" because
    // the name is empty. What gets stored is the header as received, spaces included.
    for (const auto& member : Split(b, ",")) {
      std::string_view m = TrimSpace(member);
      auto eq = m.find('=');
      if (eq == 0 || eq == std::string_view::npos) return ctx;
    }
    return ctx.WithValue(kBaggageKey, std::move(b));
  }
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

class Jaeger final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& c) const override {
    const SpanContext& sc = SpanFromContext(ctx)->GetSpanContext();
    if (!sc.IsValid()) return;
    c.Set("uber-trace-id",
          sc.trace_id.Hex() + ":" + sc.span_id.Hex() + ":0:" + (sc.IsSampled() ? "1" : "0"));
  }
  Context Extract(const Context& ctx, const TextMapCarrier& c) const override {
    std::string h = c.Get("uber-trace-id");
    auto parts = Split(h, ":");
    if (parts.size() != 4) return ctx;
    std::string tid = parts[0], sid = parts[1];
    if (tid.empty() || tid.size() > 32 || sid.empty() || sid.size() > 16) return ctx;
    // FromHex takes only exact lengths, so short IDs are padded on the left: "abc" becomes 29
    // zeros and "abc". The length checks must come first, since 32 - size() would wrap around for
    // a longer ID.
    tid.insert(0, 32 - tid.size(), '0');
    sid.insert(0, 16 - sid.size(), '0');
    SpanContext sc;
    if (!TraceID::FromHex(tid, &sc.trace_id) || !SpanID::FromHex(sid, &sc.span_id)) return ctx;
    if (parts[3].empty() || parts[3].size() > 2) return ctx;
    // Read as a decimal number of one or two digits, so at most 99. "2" and "3" count as sampled;
    // "4" has neither low bit set and does not.
    int flags = 0;
    for (char ch : parts[3]) {
      if (ch < '0' || ch > '9') return ctx;
      flags = flags * 10 + (ch - '0');
    }
    // Bit 1 is "sampled", bit 2 "debug" (which implies sampled).
    if (flags & 0x3) sc.flags = kFlagSampled;
    if (!sc.IsValid()) return ctx;
    return ContextWithRemoteSpanContext(ctx, std::move(sc));
  }
  std::vector<std::string> Fields() const override { return {"uber-trace-id"}; }
};

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<TextMapPropagator>> list)
      : list_(std::move(list)) {}
  void Inject(const Context& ctx, TextMapCarrier& c) const override {
    for (const auto& p : list_) p->Inject(ctx, c);
  }
  Context Extract(const Context& ctx, const TextMapCarrier& c) const override {
    Context out = ctx;
    // Each propagator works on the context left by the one before, and passes it on unchanged if
    // it finds no usable header. When both w3c and jaeger headers are good, the span context of
    // the later one in the list replaces the earlier.
    for (const auto& p : list_) out = p->Extract(out, c);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : list_) {
      for (auto& f : p->Fields()) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> list_;
};

std::mutex g_mu;
// Callers must hold g_mu while they use the reference. The slot is never freed, so it stays usable
// while static objects are destroyed.
std::shared_ptr<TextMapPropagator>& GlobalSlot() {
  static auto* p = new std::shared_ptr<TextMapPropagator>(TraceContextPropagator());
  return *p;
}

}  // namespace

std::string MapCarrier::Get(std::string_view key) const {
  auto it = values_.find(ToLower(key));
  return it == values_.end() ? std::string() : it->second;
}

void MapCarrier::Set(std::string_view key, std::string value) {
  values_[ToLower(key)] = std::move(value);
}

std::shared_ptr<TextMapPropagator> TraceContextPropagator() {
  return std::make_shared<TraceContext>();
}
std::shared_ptr<TextMapPropagator> BaggagePropagator() { return std::make_shared<Baggage>(); }
std::shared_ptr<TextMapPropagator> JaegerPropagator() { return std::make_shared<Jaeger>(); }
std::shared_ptr<TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> list) {
  return std::make_shared<Composite>(std::move(list));
}

Result<std::shared_ptr<TextMapPropagator>> NewTextMapPropagator(std::string_view list) {
  std::vector<std::shared_ptr<TextMapPropagator>> out;
  // Names must match exactly, case included. Naming w3c alone leaves baggage out; only a list
  // without items adds it.
  for (const auto& item : Split(list, ",")) {
    if (item.empty()) continue;
    if (item == "w3c") {
      out.push_back(TraceContextPropagator());
    } else if (item == "jaeger") {
      out.push_back(JaegerPropagator());
    } else {
      return Errorf("unsupported OpenTelemetry propagator: %q", item);
    }
  }
  if (out.empty()) return CompositePropagator({TraceContextPropagator(), BaggagePropagator()});
  if (out.size() == 1) return out[0];
  return CompositePropagator(std::move(out));
}

std::shared_ptr<TextMapPropagator> GlobalPropagator() {
  std::lock_guard<std::mutex> l(g_mu);
  return GlobalSlot();
}

void SetGlobalPropagator(std::shared_ptr<TextMapPropagator> p) {
  std::lock_guard<std::mutex> l(g_mu);
  GlobalSlot() = std::move(p);
}

}  // namespace vt::tracing
