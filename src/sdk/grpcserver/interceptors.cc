/*
 * Counts, times and traces the calls of a gRPC server through two interceptor factories. Each
 * factory makes one interceptor per call, which settles its labels or span name from the method
 * path up front and then reacts to the hook points that a batch reports, ending with Proceed. The
 * tracing side publishes the live span in a process-wide map keyed by the server context, and
 * TraceContextForCall reads it under the same mutex so that handlers can parent their own spans.
 * The entry leaves the map when the status is sent or, failing that, when the interceptor is
 * destroyed.
 */
#include "sdk/grpcserver/interceptors.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sdk/tracing/propagator.h"
#include "sdk/tracing/tracer.h"

namespace vt::grpcserver {
namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

const char* TypeName(ServerRpcInfo::Type t) {
  switch (t) {
    case ServerRpcInfo::Type::UNARY:
      return "unary";
    case ServerRpcInfo::Type::CLIENT_STREAMING:
      return "client_stream";
    case ServerRpcInfo::Type::SERVER_STREAMING:
      return "server_stream";
    case ServerRpcInfo::Type::BIDI_STREAMING:
      return "bidi_stream";
  }
  // Reached only for a value outside the four enumerators, which a C++ enum can hold; the caller
  // still needs a label.
  return "unary";
}

// The method's type as its protocol declares it: a server may register a
// method as a stream in both directions to read its request itself.
const char* DeclaredTypeName(std::string_view service, std::string_view method,
                             ServerRpcInfo::Type registered) {
  // The generated pool holds the descriptors linked into the process. A method declared unary but
  // registered as a bidirectional stream gives "unary" here; a service or method without a
  // descriptor falls back to its registered type.
  const google::protobuf::ServiceDescriptor* s =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  const google::protobuf::MethodDescriptor* m =
      s != nullptr ? s->FindMethodByName(std::string(method)) : nullptr;
  if (m == nullptr) return TypeName(registered);
  if (m->client_streaming()) return m->server_streaming() ? "bidi_stream" : "client_stream";
  return m->server_streaming() ? "server_stream" : "unary";
}

// "/pkg.Service/Method" -> ("pkg.Service", "Method").
std::pair<std::string, std::string> SplitMethod(const char* full) {
  // A null path counts as an empty one and yields {"unknown", ""}.
  std::string m = full ? full : "";
  if (!m.empty() && m[0] == '/') m.erase(0, 1);
  // The first slash after the leading one splits the path: "/a.B/C/D" gives {"a.B", "C/D"}, while
  // "/Foo" has none left and gives {"unknown", "Foo"}.
  auto slash = m.find('/');
  if (slash == std::string::npos) return {"unknown", m};
  return {m.substr(0, slash), m.substr(slash + 1)};
}

// Handles to the metric families in the registry, which must outlive this struct because it keeps
// references. Values are later passed by position, so the order of the label names here and the
// order of the values in MetricsInterceptor must change together.
struct ServerMetrics {
  explicit ServerMetrics(metrics::Registry& r)
      : started(r.NewCounterVec("grpc_server_started_total",
                                "Total number of RPCs started on the server.",
                                {"grpc_method", "grpc_service", "grpc_type"})),
        handled(r.NewCounterVec(
            "grpc_server_handled_total",
            "Total number of RPCs completed on the server, regardless of success or failure.",
            {"grpc_code", "grpc_method", "grpc_service", "grpc_type"})),
        received(r.NewCounterVec("grpc_server_msg_received_total",
                                 "Total number of RPC stream messages received on the server.",
                                 {"grpc_method", "grpc_service", "grpc_type"})),
        sent(r.NewCounterVec("grpc_server_msg_sent_total",
                             "Total number of gRPC stream messages sent by the server.",
                             {"grpc_method", "grpc_service", "grpc_type"})),
        seconds(r.NewHistogramVec("grpc_server_handling_seconds",
                                  "Histogram of response latency (seconds) of gRPC that had been "
                                  "application-level handled by the server.",
                                  {"grpc_method", "grpc_service", "grpc_type"},
                                  metrics::DefBuckets())) {}
  metrics::CounterVec& started;
  metrics::CounterVec& handled;
  metrics::CounterVec& received;
  metrics::CounterVec& sent;
  metrics::HistogramVec& seconds;
};

// Records one call. A batch can report several hook points at once, hence the independent checks
// in Intercept rather than a choice of one.
class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(ServerMetrics* m, ServerRpcInfo* info, const ServedMethodFilter& served)
      : m_(m) {
    auto [service, method] = SplitMethod(info->method());
    if (served && !served(service, method)) {
      // The type is masked along with the names, so rejected calls share one series whatever way
      // they were registered.
      labels_ = {"unknown", "unknown", "unknown"};
    } else {
      // Method, service, type: the order of the label names in ServerMetrics.
      labels_ = {method, service, DeclaredTypeName(service, method, info->type())};
    }
  }
  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      // Restarts the clock set at construction, so that latency runs from the arrival of the
      // metadata. The initial value serves a call whose status goes out without this hook having
      // run.
      start_ = std::chrono::steady_clock::now();
      m_->started.WithLabelValues(labels_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      m_->received.WithLabelValues(labels_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_MESSAGE)) {
      m_->sent.WithLabelValues(labels_).Inc();
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = methods->GetSendStatus();
      // This family has grpc_code as its first label, so the code goes in front of the three
      // shared values, as in {"NotFound", method, service, type}.
      m_->handled.WithLabelValues({CodeName(st.error_code()), labels_[0], labels_[1], labels_[2]})
          .Inc();
      // The duration is converted to fractional seconds, the unit of the family; a steady clock
      // keeps wall-clock adjustments out of it.
      m_->seconds.WithLabelValues(labels_).Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
    }
    // Lets gRPC go on with the batch. Without this the call would hang, so each path through
    // Intercept has to reach it.
    methods->Proceed();
  }

 private:
  ServerMetrics* m_;
  std::vector<std::string> labels_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Owns the metric handles that its interceptors point to, so it must outlive them.
class MetricsFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  MetricsFactory(metrics::Registry& r, ServedMethodFilter served)
      : m_(r), served_(std::move(served)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor and deletes it with the call.
    return new MetricsInterceptor(&m_, info, served_);
  }

 private:
  ServerMetrics m_;
  ServedMethodFilter served_;
};

// The server spans of calls in flight, by call.
std::mutex g_calls_mu;
// Allocated once and never deleted, so a call that ends during static destruction still finds a
// valid map. Hold g_calls_mu for as long as the returned reference is in use.
std::unordered_map<const grpc::ServerContextBase*, std::shared_ptr<tracing::Span>>& Calls() {
  static auto* m =
      new std::unordered_map<const grpc::ServerContextBase*, std::shared_ptr<tracing::Span>>();
  return *m;
}

// Lets the propagator read a call's metadata in place. The map is borrowed, so a carrier must not
// outlive the hook that made it, and Set does nothing because received metadata is only read here.
class MetadataCarrier final : public tracing::TextMapCarrier {
 public:
  explicit MetadataCarrier(std::multimap<grpc::string_ref, grpc::string_ref>* md) : md_(md) {}
  std::string Get(std::string_view key) const override {
    // A missing key gives an empty string, and a repeated key gives just one of its values. The
    // result is built with an explicit size because a string_ref need not end in a null byte.
    auto it = md_->find(grpc::string_ref(key.data(), key.size()));
    return it == md_->end() ? std::string() : std::string(it->second.data(), it->second.size());
  }
  void Set(std::string_view, std::string) override {}

 private:
  std::multimap<grpc::string_ref, grpc::string_ref>* md_;
};

class TracingInterceptor final : public grpc::experimental::Interceptor {
 public:
  TracingInterceptor(ServerRpcInfo* info, const ServedMethodFilter& served) : info_(info) {
    auto [service, method] = SplitMethod(info->method());
    // Both names are replaced together, so the span name becomes "unknown/unknown" and the
    // attributes agree with it.
    if (served && !served(service, method)) service = method = "unknown";
    service_ = std::move(service);
    method_ = std::move(method);
  }
  // Ends the span of a call torn down before its status was sent and marks it cancelled. After a
  // normal end span_ is already null and Finish returns at once.
  ~TracingInterceptor() override { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "")); }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      MetadataCarrier carrier(methods->GetRecvInitialMetadata());
      // Extraction starts from an empty context, so a parent can come only from the call's
      // metadata.
      Context parent = tracing::GlobalPropagator()->Extract(Context(), carrier);
      auto [ctx, span] = tracing::GlobalTracerProvider()
                             ->GetTracer("vantrel-plugin-grpc")
                             ->Start(parent, service_ + "/" + method_,
                                     {tracing::SpanKind::kServer,
                                      {tracing::StringAttr("rpc.system", "grpc"),
                                       tracing::StringAttr("rpc.service", service_),
                                       tracing::StringAttr("rpc.method", method_)}});
      span_ = span;
      // The span is published before Proceed lets the call go on, so a handler that runs
      // afterwards can find it under its server context.
      std::lock_guard<std::mutex> l(g_calls_mu);
      Calls()[info_->server_context()] = span;
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      Finish(methods->GetSendStatus());
    }
    methods->Proceed();
  }

 private:
  // Does its work once per span, since span_ is reset at the end. The entry is erased first so
  // that no new lookup gets a span about to end, and so that a later call whose context reuses the
  // address does not meet a stale one.
  void Finish(const grpc::Status& st) {
    if (!span_) return;
    {
      std::lock_guard<std::mutex> l(g_calls_mu);
      Calls().erase(info_->server_context());
    }
    span_->SetAttribute(tracing::IntAttr("rpc.grpc.status_code", st.error_code()));
    if (!st.ok()) span_->SetStatus(tracing::StatusCode::kError, st.error_message());
    span_->End();
    span_.reset();
  }

  ServerRpcInfo* info_;
  std::string service_, method_;  // "unknown" both for a method not served
  std::shared_ptr<tracing::Span> span_;
};

class TracingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit TracingFactory(ServedMethodFilter served) : served_(std::move(served)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    return new TracingInterceptor(info, served_);
  }

 private:
  ServedMethodFilter served_;
};

}  // namespace

bool IsCompiledInMethod(std::string_view service, std::string_view method) {
  // gRPC's health service is built without protobuf descriptors.
  if (service == "grpc.health.v1.Health") return method == "Check" || method == "Watch";
  // The same lookup as in DeclaredTypeName, so a method accepted here also has a declared type
  // there, the health methods excepted.
  const google::protobuf::ServiceDescriptor* s =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service));
  return s != nullptr && s->FindMethodByName(std::string(method)) != nullptr;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewMetricsInterceptorFactory(
    metrics::Registry& registry, ServedMethodFilter served) {
  return std::make_unique<MetricsFactory>(registry, std::move(served));
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> NewTracingInterceptorFactory(
    ServedMethodFilter served) {
  return std::make_unique<TracingFactory>(std::move(served));
}

Context TraceContextForCall(const Context& ctx, const grpc::ServerContextBase* call) {
  // The pointer is copied under the lock and used after its release, so the span stays alive even
  // if Finish erases the entry meanwhile.
  std::shared_ptr<tracing::Span> span;
  {
    std::lock_guard<std::mutex> l(g_calls_mu);
    auto it = Calls().find(call);
    if (it == Calls().end()) return ctx;
    span = it->second;
  }
  return tracing::ContextWithSpan(ctx, std::move(span));
}

const char* CodeName(grpc::StatusCode code) {
  // Indexed by the numeric status code, so the order must follow gRPC's numbering from 0 to 16:
  // NOT_FOUND is 5 and gives "NotFound".
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The range check keeps values outside the table, such as gRPC's DO_NOT_USE of -1, from indexing
  // past it.
  int c = static_cast<int>(code);
  return c >= 0 && c <= 16 ? kNames[c] : "Unknown";
}

}  // namespace vt::grpcserver
