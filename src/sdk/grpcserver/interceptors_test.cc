/*
 * Starts servers on loopback ports with both interceptor factories installed, calls them by method
 * path through a generic stub, and checks the resulting counters and spans. An echo service that
 * takes any method name does the handling, a registry local to each test keeps the counts apart,
 * and an in-memory exporter collects the spans. Each test replaces the global tracer provider and
 * sets the no-op one before its checks. Those checks on metrics and spans wait until the server
 * and the provider have shut down, when no call is still recording.
 */
#include "sdk/grpcserver/interceptors.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <set>

#include "sdk/tracing/propagator.h"
#include "sdk/tracing/testing/memory_exporter.h"
#include "sdk/tracing/tracer.h"

namespace vt::grpcserver {
namespace {

// Finds the first sample of the family that has a label, under whatever name, equal to
// label_value. Bucket and sum samples are skipped, so a histogram answers with its number of
// observations. The result of -1 means no match and cannot be confused with a count.
double Sample(metrics::Registry& r, const std::string& family, const std::string& label_value) {
  for (const auto& f : r.Gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      for (const auto& [k, v] : s.labels) {
        if (v == label_value && s.suffix != "_bucket" && s.suffix != "_sum") return s.value;
      }
    }
  }
  return -1;
}

// Echoes one message back; answers NOT_FOUND for an empty one.
class EchoService : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      // The read may be started in the constructor because gRPC holds it back until the reactor is
      // bound to the call.
      Reactor() { StartRead(&msg_); }
      void OnReadDone(bool ok) override {
        // A failed read means the client closed its side without sending a message.
        if (!ok) return Finish(grpc::Status::OK);
        if (msg_.Length() == 0) return Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "empty"));
        // Sends the reply and the status in one step. The buffer is a member because it has to
        // stay alive until the write completes.
        StartWriteAndFinish(&msg_, grpc::WriteOptions(), grpc::Status::OK);
      }
      // OnDone is the last callback a reactor gets, so the object made with new in CreateReactor
      // can free itself here.
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer msg_;
    };
    return new Reactor();
  }
};

// Sends "hi" and then an empty message. Both calls start and deliver a message, but only the first
// gets a reply, so the test expects 2 started, 2 received and 1 sent, with one call ending OK and
// the other NotFound.
TEST(Interceptors, CountAndTraceEveryCall) {
  auto exporter = std::make_shared<tracing::MemoryExporter>();
  // With a parent-based sampler the caller's flag decides, and the traceparent sent below ends in
  // 01, meaning sampled.
  auto provider = std::make_shared<tracing::SdkTracerProvider>(
      tracing::ParentBased(tracing::AlwaysSample()), exporter, std::vector<tracing::Attribute>{});
  tracing::SetGlobalTracerProvider(provider);

  metrics::Registry registry;
  EchoService echo;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&echo);
  int port = 0;
  // Port 0 asks the system for a free port, which is written to `port` when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  // The generic service serves every method name.
  auto every = [](std::string_view, std::string_view) { return true; };
  creators.push_back(NewMetricsInterceptorFactory(registry, every));
  creators.push_back(NewTracingInterceptorFactory(every));
  builder.experimental().SetInterceptorCreators(std::move(creators));
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  for (const std::string& payload : {std::string("hi"), std::string()}) {
    grpc::ClientContext ctx;
    // In the W3C format the second field is the trace id and the third the parent span id; the
    // spans are checked against both below.
    ctx.AddMetadata("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    grpc::Slice slice(payload);
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/test.Echo/Say", grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status s) { done.set_value(s); });
    // Blocks until the callback has run, because the context, the buffers and the promise are
    // locals that the call still uses. It also keeps the two calls in sequence.
    done.get_future().get();
  }
  server->Shutdown();
  ASSERT_TRUE(provider->Shutdown(Context()).ok());
  tracing::SetGlobalTracerProvider(tracing::NoopTracerProvider());

  EXPECT_EQ(Sample(registry, "grpc_server_started_total", "Say"), 2);
  // Here the match is on the grpc_code label rather than on the method.
  EXPECT_EQ(Sample(registry, "grpc_server_handled_total", "OK"), 1);
  EXPECT_EQ(Sample(registry, "grpc_server_handled_total", "NotFound"), 1);
  EXPECT_EQ(Sample(registry, "grpc_server_msg_received_total", "Say"), 2);
  EXPECT_EQ(Sample(registry, "grpc_server_msg_sent_total", "Say"), 1);
  EXPECT_EQ(Sample(registry, "grpc_server_handling_seconds", "Say"), 2);

  ASSERT_EQ(exporter->spans.size(), 2u);
  for (const auto& s : exporter->spans) {
    EXPECT_EQ(s.name, "test.Echo/Say");
    EXPECT_EQ(s.kind, tracing::SpanKind::kServer);
    EXPECT_EQ(s.context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(s.parent_span_id.Hex(), "00f067aa0ba902b7");
  }
  // The calls ran one after the other, so the second span belongs to the empty message that was
  // answered with NOT_FOUND.
  EXPECT_EQ(exporter->spans[1].status, tracing::StatusCode::kError);
  EXPECT_STREQ(CodeName(grpc::StatusCode::UNIMPLEMENTED), "Unimplemented");
}

// Every label set of `family` as "service/method type".
std::set<std::string> LabelSets(metrics::Registry& r, const std::string& family) {
  std::set<std::string> out;
  for (const auto& f : r.Gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      // Copied into a map to look labels up by name; an absent label reads as an empty string.
      std::map<std::string, std::string> l(s.labels.begin(), s.labels.end());
      out.insert(l["grpc_service"] + "/" + l["grpc_method"] + " " + l["grpc_type"]);
    }
  }
  return out;
}

// Calls of methods the server does not implement all land in one label
// set and one span name, whatever names the caller invents.
TEST(Interceptors, UnknownMethodsShareOneLabelSetAndSpanName) {
  auto exporter = std::make_shared<tracing::MemoryExporter>();
  // These calls carry no traceparent, so the sampler is set to record each trace by itself.
  auto provider = std::make_shared<tracing::SdkTracerProvider>(tracing::AlwaysSample(), exporter,
                                                               std::vector<tracing::Attribute>{});
  tracing::SetGlobalTracerProvider(provider);
  metrics::Registry registry;
  // The health service is the one the filter knows; the generic echo
  // service stands in for whatever else might take a call.
  grpc::EnableDefaultHealthCheckService(true);
  EchoService echo;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&echo);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> creators;
  // No filter is passed to either factory, so both use the default, IsCompiledInMethod.
  creators.push_back(NewMetricsInterceptorFactory(registry));
  creators.push_back(NewTracingInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(creators));
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  std::vector<grpc::StatusCode> codes;
  // One method the filter accepts, two of a service it does not know, and one invented method of a
  // service it does know.
  for (const char* method : {"/grpc.health.v1.Health/Check", "/no.Such/Thing1", "/no.Such/Thing2",
                             "/grpc.health.v1.Health/Invented"}) {
    grpc::ClientContext ctx;
    // An empty payload is a valid health request that names no service, which asks about the
    // server as a whole; the first call is therefore expected to return OK.
    std::string empty;
    grpc::Slice slice(empty);
    grpc::ByteBuffer req(&slice, 1), resp;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, method, grpc::StubOptions(), &req, &resp,
                   [&](grpc::Status st) { done.set_value(st); });
    codes.push_back(done.get_future().get().error_code());
  }
  server->Shutdown();
  ASSERT_TRUE(provider->Shutdown(Context()).ok());
  tracing::SetGlobalTracerProvider(tracing::NoopTracerProvider());
  EXPECT_EQ(codes[0], grpc::StatusCode::OK);
  std::multiset<std::string> names;
  for (const auto& span : exporter->spans) {
    std::string service, method;
    for (const auto& a : span.attributes) {
      if (a.key == "rpc.service") service = std::get<std::string>(a.value);
      if (a.key == "rpc.method") method = std::get<std::string>(a.value);
    }
    EXPECT_EQ(span.name, service + "/" + method);
    names.insert(span.name);
  }
  // A multiset ignores the order in which the spans ended but still counts the three that share a
  // name.
  EXPECT_EQ(names, (std::multiset<std::string>{"grpc.health.v1.Health/Check", "unknown/unknown",
                                               "unknown/unknown", "unknown/unknown"}));
  // The health service has no descriptor to consult, so "unary" comes from its registered type;
  // rejected calls have even their type masked.
  const std::set<std::string> want = {"grpc.health.v1.Health/Check unary",
                                      "unknown/unknown unknown"};
  EXPECT_EQ(LabelSets(registry, "grpc_server_started_total"), want);
  EXPECT_EQ(LabelSets(registry, "grpc_server_handled_total"), want);
  // The three rejected calls add up in a single series.
  EXPECT_EQ(Sample(registry, "grpc_server_started_total", "unknown"), 3);
  EXPECT_FALSE(IsCompiledInMethod("no.Such", "Thing1"));
}

}  // namespace
}  // namespace vt::grpcserver
