/*
 * Converts finished spans to OTLP messages and sends them to a collector over gRPC, one blocking
 * call per batch. Each request holds a single resource, with the spans grouped below it by scope
 * name. Nothing is retried or kept between calls: a failed call is returned as an error to the
 * caller.
 */
#include "sdk/tracing/otlp_exporter.h"

#include <grpcpp/grpcpp.h>

#include <map>

#include "core/format.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace vt::tracing {
namespace {

namespace otlp_common = opentelemetry::proto::common::v1;
namespace otlp_trace = opentelemetry::proto::trace::v1;
namespace otlp_collector = opentelemetry::proto::collector::trace::v1;

void FillAttributes(const std::vector<Attribute>& in,
                    google::protobuf::RepeatedPtrField<otlp_common::KeyValue>* out) {
  for (const auto& a : in) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    auto* v = kv->mutable_value();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // The exact type is compared so that a bool is not stored as an integer, nor an integer
          // as a double.
          if constexpr (std::is_same_v<T, std::string>) v->set_string_value(x);
          if constexpr (std::is_same_v<T, bool>) v->set_bool_value(x);
          if constexpr (std::is_same_v<T, int64_t>) v->set_int_value(x);
          if constexpr (std::is_same_v<T, double>) v->set_double_value(x);
        },
        a.value);
  }
}

class OtlpGrpcExporter final : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(const std::string& address)
      : stub_(otlp_collector::TraceService::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}

  Error Export(const std::vector<Attribute>& resource, std::vector<SpanData> spans) override {
    // An empty batch makes no network call.
    if (spans.empty()) return Error();
    otlp_collector::ExportTraceServiceRequest req;
    auto* rs = req.add_resource_spans();
    FillAttributes(resource, rs->mutable_resource()->mutable_attributes());
    std::map<std::string, otlp_trace::ScopeSpans*> scopes;
    for (auto& s : spans) {
      // A reference to the map's slot, so the assignment below is remembered for later spans of
      // the same scope. Spans with scopes x, y, x give two groups, the first with two spans. The
      // stored pointers stay valid as groups are added, because the repeated field allocates each
      // message separately.
      auto*& scope = scopes[s.scope];
      if (!scope) {
        scope = rs->add_scope_spans();
        scope->mutable_scope()->set_name(s.scope);
      }
      auto* out = scope->add_spans();
      out->set_trace_id(s.context.trace_id.bytes.data(), s.context.trace_id.bytes.size());
      out->set_span_id(s.context.span_id.bytes.data(), s.context.span_id.bytes.size());
      out->set_trace_state(s.context.trace_state);
      // A root span has no parent, and the field is then left unset instead of being sent as zero
      // bytes.
      if (s.parent_span_id.IsValid()) {
        out->set_parent_span_id(s.parent_span_id.bytes.data(), s.parent_span_id.bytes.size());
      }
      out->set_flags(s.context.flags);
      out->set_name(s.name);
      // The number is passed on unchanged, so the kind values must match those of the protocol;
      // the same holds for the status code below.
      out->set_kind(static_cast<otlp_trace::Span::SpanKind>(s.kind));
      out->set_start_time_unix_nano(static_cast<uint64_t>(s.start_unix_nano));
      out->set_end_time_unix_nano(static_cast<uint64_t>(s.end_unix_nano));
      FillAttributes(s.attributes, out->mutable_attributes());
      for (const auto& e : s.events) {
        auto* ev = out->add_events();
        ev->set_name(e.name);
        ev->set_time_unix_nano(static_cast<uint64_t>(e.time_unix_nano));
        FillAttributes(e.attributes, ev->mutable_attributes());
      }
      out->mutable_status()->set_code(static_cast<otlp_trace::Status::StatusCode>(s.status));
      out->mutable_status()->set_message(s.status_message);
    }
    grpc::ClientContext ctx;
    // Without a deadline, a collector that does not answer would block the exporting thread
    // indefinitely.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    otlp_collector::ExportTraceServiceResponse resp;
    grpc::Status st = stub_->Export(&ctx, req, &resp);
    if (!st.ok()) return Errorf("otlp export: %s", st.error_message());
    return Error();
  }

  Error Shutdown(const Context&) override { return Error(); }

 private:
  std::unique_ptr<otlp_collector::TraceService::Stub> stub_;
};

}  // namespace

Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const std::string& address) {
  // Just empty text and whitespace are refused here. The channel connects lazily, so an
  // unreachable address shows up as an error from Export, not at creation.
  if (address.empty() || address.find_first_of(" \t\r\n") != std::string::npos) {
    return Errorf("invalid OTLP address %q", address);
  }
  return std::shared_ptr<SpanExporter>(std::make_shared<OtlpGrpcExporter>(address));
}

}  // namespace vt::tracing
