/*
 * Runs single calls through the nine-middleware chain, from the MiddlewareHandler down to a
 * scripted final handler, and checks what each call leaves behind. The fixture builds the chain
 * with its own metrics registry, tracer and log sink, so a test can compare the response with the
 * counter, the log records and the span of the same call. The scripted handler also keeps the
 * context it was given, which shows what the middlewares added on the way in. A test sets the
 * handler's answer before calling and reads the span last, because reading it shuts the tracer
 * provider down. The plain tests at the end check the helper functions without the fixture.
 */
#include "sdk/middleware/middlewares.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "core/error_source.h"
#include "sdk/backend/context_values.h"
#include "sdk/middleware/status.h"
#include "sdk/tracing/testing/memory_exporter.h"
#include "sdk/tracing/tracer.h"

namespace vt::middleware {
namespace {

using backend::QueryDataRequest;
using backend::QueryDataResponse;

class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view r) override {
    std::lock_guard<std::mutex> l(mu);
    records.emplace_back(r);
  }
  // Returns a copy of the first record with this message, or an empty string when there is none. A
  // failed lookup therefore shows up in the caller as a missing substring.
  std::string Find(const std::string& message) {
    std::lock_guard<std::mutex> l(mu);
    for (const auto& r : records) {
      // The closing quote makes this a match on the whole message: "Plugin Request" would not find
      // "Plugin Request Completed".
      if (r.find("\"@message\":\"" + message + "\"") != std::string::npos) return r;
    }
    return "";
  }
  std::mutex mu;
  std::vector<std::string> records;
};

// The final handler: answers QueryData with a scripted response, records the
// context it saw.
class Scripted : public backend::QueryDataHandler, public backend::CheckHealthHandler {
 public:
  // Must be set before any QueryData call, since calling an empty std::function throws.
  // CheckHealth does not need it.
  std::function<Result<std::shared_ptr<QueryDataResponse>>(const Context&)> answer;
  // Overwritten by each call, so it holds the context of the latest one only.
  Context seen;
  Result<std::shared_ptr<QueryDataResponse>> QueryData(const Context& ctx,
                                                       const QueryDataRequest&) override {
    seen = ctx;
    return answer(ctx);
  }
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest&) override {
    seen = ctx;
    return backend::CheckHealthResult{};
  }
};

// Gives string and int64 attributes as text, so an org_id of 3 reads "3" whichever of the two
// types it has. An attribute of another type is passed over and ends as "<absent>", just like a
// missing one.
std::string Attr(const tracing::SpanData& s, const std::string& key) {
  for (const auto& a : s.attributes) {
    if (a.key == key) {
      if (auto* v = std::get_if<std::string>(&a.value)) return *v;
      if (auto* i = std::get_if<int64_t>(&a.value)) return std::to_string(*i);
    }
  }
  return "<absent>";
}

class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is shared by the whole process, so the previous one is kept for TearDown to put
    // back.
    prev_sink_ = log::SetSink(sink_);
    // Sampling everything lets OnlySpan expect exactly one span after one call.
    provider_ = std::make_shared<tracing::SdkTracerProvider>(tracing::AlwaysSample(), exporter_,
                                                             std::vector<tracing::Attribute>{});
    final_ = std::make_shared<Scripted>();
    // The first entry is the outermost. The error source middleware comes last, next to the
    // handler, so on the way back it runs before the logger, metrics and tracing middlewares that
    // report status and source.
    MiddlewareList mws{NewTenantIDMiddleware(),
                       NewContextualLoggerMiddleware(),
                       NewTracingMiddleware(provider_->GetTracer("test")),
                       NewMetricsMiddleware(registry_),
                       NewLoggerMiddleware(),
                       NewHeaderForwardingMiddleware(),
                       NewAlertForwardingMiddleware(),
                       NewHarCaptureMiddleware(),
                       NewErrorSourceMiddleware()};
    auto handlers = std::make_shared<backend::Handlers>();
    // One object serves both call types, so both write to the same `seen`.
    handlers->QueryDataHandler = final_;
    handlers->CheckHealthHandler = final_;
    chain_ = *HandlerFromMiddlewares(handlers, mws);
    req_.PluginContext.PluginID = "vantrel-redshift-datasource";
    req_.PluginContext.OrgID = 3;
    backend::DataSourceInstanceSettings ds;
    ds.Name = "Redshift";
    // This UID comes back as dsUid in the log, datasource_uid on the span and the tail of the
    // capture's key "__har__uid-1".
    ds.UID = "uid-1";
    req_.PluginContext.DataSourceInstanceSettings = ds;
  }
  void TearDown() override { log::SetSink(prev_sink_); }

  // Runs one QueryData whose responses carry the given errors.
  Result<std::shared_ptr<QueryDataResponse>> Run(std::vector<Error> errors,
                                                 const Context& ctx = Context()) {
    // The errors are captured by value because the handler keeps this function after Run has
    // returned.
    final_->answer = [errors](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
      auto r = backend::NewQueryDataResponse();
      char ref = 'A';
      for (const auto& e : errors) {
        backend::DataResponse dr;
        dr.Error = e;
        // The errors get the refs "A", "B" and so on in order. An empty Error gives a successful
        // response, and an empty list gives a response with no entries.
        r->Responses[std::string(1, ref++)] = dr;
      }
      return r;
    };
    return chain_->QueryData(ctx, req_);
  }
  // Finds the sample by label position: status at index 1, source at index 2. The label at index 0
  // is ignored and the first match wins. A missing sample gives 0, the same as a counter that was
  // never raised.
  double Count(const std::string& status, const std::string& source) {
    for (const auto& f : registry_.Gather()) {
      for (const auto& s : f.samples) {
        if (s.labels.size() == 3 && s.labels[1].second == status && s.labels[2].second == source) {
          return s.value;
        }
      }
    }
    return 0;
  }
  // Shuts the provider down before reading, so call it after the test's last request and only
  // once. The reference points into the exporter's own list. With no span, at(0) throws instead of
  // reading past the end.
  const tracing::SpanData& OnlySpan() {
    EXPECT_TRUE(provider_->Shutdown(Context()).ok());
    EXPECT_EQ(exporter_->spans.size(), 1u);
    return exporter_->spans.at(0);
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> prev_sink_;
  std::shared_ptr<tracing::MemoryExporter> exporter_ = std::make_shared<tracing::MemoryExporter>();
  std::shared_ptr<tracing::SdkTracerProvider> provider_;
  // A fresh registry for each test makes exact counts such as 1 possible.
  metrics::Registry registry_;
  std::shared_ptr<Scripted> final_;
  std::shared_ptr<MiddlewareHandler> chain_;
  QueryDataRequest req_;
};

// A fails downstream and B succeeds. Successful responses don't weigh in, so the only failure
// decides and the call's source moves from its initial "plugin" to "downstream".
TEST_F(ChainTest, DownstreamOnlyFailureFlipsTheHolder) {
  auto r = Run({DownstreamErrorf("relation does not exist"), Error()});
  ASSERT_TRUE(r.ok());
  const auto& a = r.value()->Responses.at("A");
  EXPECT_EQ(a.ErrorSource, "downstream");
  EXPECT_EQ(a.Status, 500);
  // The counter goes up once per call, not once per response.
  EXPECT_EQ(Count("error", "downstream"), 1);
  std::string done = sink_->Find("Plugin Request Completed");
  EXPECT_NE(done.find("\"statusSource\":\"downstream\""), std::string::npos) << done;
  EXPECT_NE(done.find("\"@level\":\"error\""), std::string::npos);
  EXPECT_NE(done.find("\"dsUid\":\"uid-1\""), std::string::npos);
  std::string partial = sink_->Find("Partial data response error");
  EXPECT_NE(partial.find("\"refID\":\"A\""), std::string::npos) << partial;
  const auto& span = OnlySpan();
  EXPECT_EQ(span.name, "sdk.queryData");
  EXPECT_EQ(Attr(span, "status_source"), "downstream");
  EXPECT_EQ(Attr(span, "request_status"), "error");
  EXPECT_EQ(Attr(span, "org_id"), "3");
  EXPECT_EQ(Attr(span, "datasource_uid"), "uid-1");
}

// One failure without a downstream mark is enough to keep the whole call at "plugin", while each
// response still gets its own source.
TEST_F(ChainTest, MixedFailuresKeepPluginAndStatusesAreGuessed) {
  // The deadline error is recognised through both the downstream mark and the %w wrapping, which
  // gives B 504. The plain error in A gets 500.
  auto r = Run({Error::New("bug"), DownstreamError(Errorf("poll: %w", kDeadlineExceeded))});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->Responses.at("A").ErrorSource, "plugin");
  EXPECT_EQ(r.value()->Responses.at("A").Status, 500);
  EXPECT_EQ(r.value()->Responses.at("B").ErrorSource, "downstream");
  EXPECT_EQ(r.value()->Responses.at("B").Status, 504);
  EXPECT_EQ(Count("error", "plugin"), 1);
  EXPECT_EQ(Attr(OnlySpan(), "status_source"), "plugin");
}

// The error carries no explicit source, yet a cancelled call is counted as downstream and logged
// at info instead of error.
TEST_F(ChainTest, CancelledRequestIsCountedCancelledAtInfo) {
  final_->answer = [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
    return Errorf("query: %w", kCanceled);
  };
  auto r = chain_->QueryData(Context(), req_);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Count("cancelled", "downstream"), 1);
  std::string done = sink_->Find("Plugin Request Completed");
  EXPECT_NE(done.find("\"@level\":\"info\""), std::string::npos) << done;
  EXPECT_NE(done.find("\"status\":\"cancelled\""), std::string::npos);
}

TEST_F(ChainTest, NilResponseWithoutErrorIsAnError) {
  final_->answer = [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
    // The Result is successful but holds a null pointer, which the chain must turn into an error.
    return std::shared_ptr<QueryDataResponse>();
  };
  auto r = chain_->QueryData(Context(), req_);
  EXPECT_EQ(r.error().Message(), "both response and error are nil, but one must be provided");
}

TEST_F(ChainTest, ForwardedHeadersAndAlertLandInTheContext) {
  // The "http_" prefix is dropped when the header is forwarded, so the outgoing name is X-Custom.
  req_.Headers = {{"http_X-Custom", "a"}, {"FromAlert", "true"}, {"X-Vantrel-HAR-Capture", "TRUE"}};
  ASSERT_TRUE(Run({}).ok());
  httpclient::Request out;
  // With forwarding off, the request's own value stays and "a" is not applied. The alert header is
  // added regardless of that option, under the key "Fromalert".
  out.header["X-Custom"] = {"mine"};
  ASSERT_TRUE(
      httpclient::ApplyContextualMiddlewares(final_->seen, {.ForwardHTTPHeaders = false}, out)
          .ok());
  EXPECT_EQ(out.header.at("Fromalert"), std::vector<std::string>{"true"});
  EXPECT_EQ(out.header.at("X-Custom"), std::vector<std::string>{"mine"});
  httpclient::Request fresh;
  ASSERT_TRUE(
      httpclient::ApplyContextualMiddlewares(final_->seen, {.ForwardHTTPHeaders = true}, fresh)
          .ok());
  EXPECT_EQ(fresh.header.at("X-Custom"), std::vector<std::string>{"a"});
  EXPECT_EQ(backend::EndpointFromContext(final_->seen), "queryData");
  EXPECT_EQ(SourceFromContext(final_->seen), "plugin");

  // Without "FromAlert", outgoing requests get no such header.
  req_.Headers = {{"FromAlert", ""}};
  // The key is present with an empty value, which counts as no alert. The empty result also shows
  // that nothing carries over from the previous call's context.
  ASSERT_TRUE(Run({}).ok());
  httpclient::Request none;
  ASSERT_TRUE(httpclient::ApplyContextualMiddlewares(final_->seen, {}, none).ok());
  EXPECT_TRUE(none.header.empty());
}

// A capture buffer that holds one recorded exchange.
class OneExchange final : public HarCaptureBuffer {
 public:
  size_t Len() const override { return 1; }
  Result<std::string> ToHARString() const override { return std::string(R"({"log":{}})"); }
  // Returns `next` unchanged, so nothing is recorded and the archive text is always the fixed one
  // above.
  std::shared_ptr<httpclient::Middleware> Recorder() override {
    return httpclient::NamedMiddlewareFunc(
        "sdk-har-capture", [](const httpclient::Options&,
                              std::shared_ptr<httpclient::RoundTripper> next) { return next; });
  }
};

// With HAR capture on, the call returns successfully to carry the capture;
// a failed inner call still answers every query with its error.
TEST_F(ChainTest, HarCaptureKeepsAFailedCallsErrorForEveryQuery) {
  SetHarBufferFactory([] { return std::make_shared<OneExchange>(); });
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<QueryDataResponse>>(const Context&)> answer;
    std::string error;   // of every query; empty: answered as the handler did
    std::string source;  // of every query
  };
  const Case cases[] = {
      {"downstream failure",
       [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
         // The downstream mark sits inside the wrapped error and must still be found for the
         // expected source.
         return Errorf("query: %w", DownstreamError(Error::New("connection reset")));
       },
       "query: connection reset", "downstream"},
      {"failure without a source",
       [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
         return Error::New("bug");
       },
       "bug", "plugin"},
      {"cancelled",
       [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
         return Errorf("query: %w", kCanceled);
       },
       "query: context canceled", "downstream"},
      {"neither response nor error",
       [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
         return std::shared_ptr<QueryDataResponse>();
       },
       "both response and error are nil, but one must be provided", "plugin"},
      {"answered",
       [](const Context&) -> Result<std::shared_ptr<QueryDataResponse>> {
         auto r = backend::NewQueryDataResponse();
         // Indexing the map creates an empty, successful response for the ref.
         r->Responses["A"];
         r->Responses["B"].Error = DownstreamErrorf("no such table");
         r->Responses["C"];
         return r;
       },
       "", ""},
  };
  req_.Headers = {{"X-Vantrel-HAR-Capture", "true"}};
  req_.Queries = {backend::DataQuery{.RefID = "A"}, backend::DataQuery{.RefID = "B"},
                  backend::DataQuery{.RefID = "C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    final_->answer = c.answer;
    auto r = chain_->QueryData(Context(), req_);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    const auto& responses = r.value()->Responses;
    // Three queries plus the capture's own entry make four, for failed and answered calls alike.
    ASSERT_EQ(responses.size(), 4u);
    for (const char* ref : {"A", "B", "C"}) {
      // at() throws on a missing ref, so the answered case checks presence too before it is
      // skipped.
      const backend::DataResponse& dr = responses.at(ref);
      if (c.error.empty()) continue;
      EXPECT_EQ(dr.Error.Message(), c.error) << ref;
      EXPECT_EQ(dr.ErrorSource, c.source) << ref;
    }
    const backend::DataResponse& har = responses.at("__har__uid-1");
    ASSERT_EQ(har.Frames.size(), 1u);
    const std::string custom = har.Frames[0]->meta->custom.value_or("");
    // The archive is stored as a JSON string inside the custom metadata, so its inner quotes
    // appear escaped.
    EXPECT_NE(custom.find(R"("har":"{\"log\":{}}")"), std::string::npos) << custom;
    if (c.error.empty()) {
      EXPECT_FALSE(har.Error);
      EXPECT_EQ(custom.find("queryError"), std::string::npos) << custom;
      EXPECT_FALSE(responses.at("A").Error);
      EXPECT_EQ(responses.at("B").ErrorSource, "downstream");
    } else {
      EXPECT_EQ(har.Error.Message(), c.error);
      // There is no closing quote in the pattern, so this checks how the stored error begins.
      EXPECT_NE(custom.find(R"("queryError":")" + c.error), std::string::npos) << custom;
    }
  }

  // A query that takes the capture's key: the call's own result stands, its
  // error included.
  req_.Queries.push_back(backend::DataQuery{.RefID = "__har__uid-1"});
  final_->answer = cases[0].answer;
  EXPECT_EQ(chain_->QueryData(Context(), req_).error().Message(), "query: connection reset");
  // The factory outlives this test, so it is cleared to let requests in later tests pass through
  // uncaptured.
  SetHarBufferFactory(nullptr);
}

TEST(Chain, FinalHandlerRequiredAndStatusTexts) {
  EXPECT_EQ(HandlerFromMiddlewares(nullptr, {}).error().Message(), "finalHandler cannot be nil");
  EXPECT_EQ(StatusText(504), "Gateway Timeout");
  // A code without a known text falls back to the one for 500.
  EXPECT_EQ(StatusText(599), "Internal Server Error");
  EXPECT_EQ(RequestStatusText(RequestStatusFromError(Error())), "ok");
  backend::DataResponse r = ErrorResponseWithErrorSource(Wrap(DownstreamErrorf("x"), "y"));
  EXPECT_EQ(r.ErrorSource, "downstream");
  // This helper sets the source but leaves the status at 0, unlike a response that went through
  // the chain.
  EXPECT_EQ(r.Status, 0);
}

TEST_F(ChainTest, CallMetadataNamesTheTenantAndTheLogAttributes) {
  // The keys are given in lower case, and the logger parameters are still found.
  Context ctx = backend::WithIncomingMetadata(
      Context(), {{"tenantid", "t-9"}, {"loggerparamsctxmetadata", "user:::alice"}});
  ASSERT_TRUE(Run({}, ctx).ok());
  EXPECT_EQ(backend::TenantIDFromContext(final_->seen), "t-9");
  log::Args attrs = ContextualAttributesFromIncomingContext(final_->seen);
  // Names and values alternate in the list, so one pair gives two entries with the value at index
  // 1.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].Text(), "alice");

  ASSERT_TRUE(Run({}).ok());  // no metadata: no tenant
  EXPECT_EQ(backend::TenantIDFromContext(final_->seen), "");
}

// Only "user:::alice" has exactly two non-empty parts. "user:::" and ":::x" each have an empty
// part, "a:::b:::c" has three and "plain" has one, so all four are dropped without an error.
TEST(ContextualAttributes, MetadataValues) {
  log::Args a =
      ParseContextualAttributes({"user:::alice", "user:::", "a:::b:::c", "plain", ":::x"});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Text(), "user");
  EXPECT_EQ(a[1].Text(), "alice");
}

}  // namespace
}  // namespace vt::middleware
