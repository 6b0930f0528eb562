/*
 * Runs small handlers through a ResourceAdapter and checks both directions of the translation. A
 * recording sender stands in for the host's stream, so each test inspects the parts that would
 * have gone out, while handlers copy out the Request they were given. Between them the tests pin
 * down status and header defaults, how flushes split an answer into parts, how a Request is built
 * from a call, which calls are refused before the handler runs, and that a failing send is not
 * reported as the call's error.
 */
#include "sdk/backend/resource/httpadapter/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/backend/resource/httpadapter/router.h"

namespace vt::backend::httpadapter {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Keeps each part before deciding the result, so a failed send is still counted in `parts` and
// tests can tell one attempt from none.
class RecordingSender final : public CallResourceResponseSender {
 public:
  Error Send(const CallResourceResponse& resp) override {
    parts.push_back(resp);
    return fail ? Error::New("stream closed") : nullptr;
  }
  std::vector<CallResourceResponse> parts;
  bool fail = false;
};

// Runs `fn` as the handler of one resource call.
std::vector<CallResourceResponse> Call(HandlerFunc fn, CallResourceRequest req = {}) {
  RecordingSender sender;
  ResourceAdapter adapter(HandlerFromFunc(std::move(fn)));
  // The sender and adapter live only for this call, so the returned parts include the flush the
  // adapter makes after the handler returns.
  EXPECT_EQ(adapter.CallResource(vt::Context(), req, sender), nullptr);
  return sender.parts;
}

TEST(ResourceAdapterTest, WriterStatusAndHeaderRules) {
  // The handler writes nothing, so the single part comes from the adapter's closing flush, with
  // the default status and no sniffed type.
  auto silent = Call([](ResponseWriter&, const Request&) {});
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].Status, 200);
  EXPECT_THAT(silent[0].Headers, IsEmpty());
  EXPECT_EQ(silent[0].Body, "");

  // The first status wins: 404 stays although 500 and 201 follow, one before and one after the
  // write. The body "{}" is sniffed as plain text, since sniffing does not recognise JSON.
  auto twice = Call([](ResponseWriter& w, const Request&) {
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Write("{}");
    w.WriteHeader(201);
  });
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].Status, 404);
  EXPECT_THAT(twice[0].Headers.at("Content-Type"), ElementsAre("text/plain; charset=utf-8"));

  auto sniffed = Call([](ResponseWriter& w, const Request&) { w.Write("<html><body>"); });
  EXPECT_THAT(sniffed[0].Headers.at("Content-Type"), ElementsAre("text/html; charset=utf-8"));

  auto chunked = Call([](ResponseWriter& w, const Request&) {
    // The lower-case key is deliberate: header entries need not be canonical, yet this one must
    // still suppress the sniffed "Content-Type".
    w.Header()["transfer-encoding"] = {"chunked"};
    w.Write("<html>");
  });
  EXPECT_EQ(chunked[0].Headers.count("Content-Type"), 0u);

  // "<b>" would sniff as HTML, so this passes only if the explicit JSON type is in place before
  // the body is written.
  auto typed = Call([](ResponseWriter& w, const Request&) { WriteJSON(w, 202, "<b>"); });
  EXPECT_EQ(typed[0].Status, 202);
  EXPECT_THAT(typed[0].Headers.at("Content-Type"), ElementsAre("application/json"));
}

TEST(ResourceAdapterTest, FlushSendsHeadersOnceThenOnlyNewBody) {
  auto parts = Call([](ResponseWriter& w, const Request&) {
    w.Header()["X-A"] = {"1"};
    w.Write("first");
    w.Flush();
    w.Flush();  // nothing new: nothing sent
    // Set after the first flush, so it must not reach the host: the second part has empty headers
    // and status 0. Both later writes wait for the closing flush and leave as one part,
    // "second+third".
    w.Header()["X-B"] = {"2"};
    w.Write("second");
    w.Write("+third");
  });
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Status, 200);
  EXPECT_EQ(parts[0].Body, "first");
  EXPECT_EQ(parts[0].Headers.count("X-A"), 1u);
  EXPECT_EQ(parts[1].Status, 0);
  EXPECT_THAT(parts[1].Headers, IsEmpty());
  EXPECT_EQ(parts[1].Body, "second+third");
}

TEST(ResourceAdapterTest, BuildsTheRequestFromTheCall) {
  CallResourceRequest req;
  req.PluginContext.OrgID = 7;
  req.PluginContext.User = User{"admin", "", "", "Admin"};
  req.Path = "tables";
  req.Method = "";
  // Only the query is taken from this URL. The path comes from `req.Path`, which gains a leading
  // "/", and "#frag" is dropped, so the target becomes "/tables?db=a%20b&x=1".
  req.URL = "/api/datasources/uid/x/resources/tables?db=a%20b&x=1#frag";
  req.Headers = {{"x-custom", {"v1", "v2"}}};
  req.Body = "{\"schema\":\"public\"}";
  Request seen;
  // `Call` takes the request by value and the lambda copies the Request, so the body pointer check
  // below holds only while such copies share their bytes.
  Call([&](ResponseWriter&, const Request& r) { seen = r; }, req);

  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Path, "/tables");
  EXPECT_EQ(seen.RawQuery, "db=a%20b&x=1");
  EXPECT_EQ(seen.Target(), "/tables?db=a%20b&x=1");
  EXPECT_EQ(seen.QueryValue("db"), "a b");
  EXPECT_EQ(seen.HeaderValue("X-Custom"), "v1");
  EXPECT_THAT(seen.Header.at("x-custom"), ElementsAre("v1", "v2"));
  EXPECT_TRUE(seen.HasBody);
  EXPECT_EQ(seen.Body, req.Body);
  // The handler reads the call's body itself, not a copy of it (resource
  // bodies may be megabytes).
  EXPECT_EQ(seen.Body.data(), req.Body.data());
  EXPECT_EQ(PluginConfigFromRequest(seen).OrgID, 7);
  ASSERT_NE(UserFromRequest(seen), nullptr);
  EXPECT_EQ(UserFromRequest(seen)->Login, "admin");

  // What a URL parser accepts: escapes in the query are left to whoever
  // reads it, and absolute URLs with a port or an IPv6 host are fine.
  for (const char* url : {"/x?q=%zz", "http://[::1]:8080/x?a=1", "http://h:1/x", "*", "/a:b"}) {
    CallResourceRequest ok;
    ok.Path = "x";
    ok.URL = url;
    // Every URL expects the same path, so without this reset a value left from the previous round
    // would hide a handler that never ran.
    seen = Request{};
    Call([&](ResponseWriter&, const Request& r) { seen = r; }, ok);
    EXPECT_EQ(seen.Path, "/x") << url;
  }

  // An empty call is still valid: its empty path becomes "/", and the target has no "?" because
  // the query is empty.
  Call([&](ResponseWriter&, const Request& r) { seen = r; }, CallResourceRequest{});
  EXPECT_EQ(seen.Target(), "/");
  EXPECT_FALSE(seen.HasBody);
  EXPECT_EQ(UserFromRequest(seen), nullptr);
}

TEST(ResourceAdapterTest, RejectsCallsThatAreNoHTTPRequest) {
  bool ran = false;
  ResourceAdapter adapter(HandlerFromFunc([&](ResponseWriter&, const Request&) { ran = true; }));
  struct Case {
    std::string method, path, url;
  };
  // Covers control characters in URL and path, a blank in the method, broken escapes in the URL's
  // path and fragment, an unclosed IPv6 bracket, a non-numeric port and a scheme starting with a
  // digit. The same "%zz" is accepted inside a query.
  const Case cases[] = {
      {"GET", "/x", "/x?token=s3cr3t\n"},
      {"GET", "/x\r\nHost: evil", ""},
      {"GE T", "/x", ""},
      {"GET", "/x", "/x/%zz?token=s3cr3t"},
      {"GET", "/x", "/x%4?token=s3cr3t"},
      {"GET", "/x", "http://[::1/x?token=s3cr3t"},
      {"GET", "/x", "http://host:port/x?token=s3cr3t"},
      {"GET", "/x", "1a:b/x?token=s3cr3t"},
      {"GET", "/x", "/x?token=s3cr3t#%g0"},
  };
  for (const Case& c : cases) {
    CallResourceRequest req;
    req.Method = c.method;
    req.Path = c.path;
    req.URL = c.url;
    RecordingSender sender;
    Error err = adapter.CallResource(vt::Context(), req, sender);
    ASSERT_NE(err, nullptr) << c.path << " " << c.url;
    // Query strings may carry credentials, so the error text must not quote the URL's query.
    EXPECT_EQ(err.Message().find("s3cr3t"), std::string::npos);
    EXPECT_THAT(sender.parts, IsEmpty());
  }
  // `ran` is never reset, so this one check covers all the cases above.
  EXPECT_FALSE(ran);
}

TEST(ResourceAdapterTest, SendFailureIsNotTheCallsError) {
  RecordingSender sender;
  sender.fail = true;
  ResourceAdapter adapter(HandlerFromFunc([](ResponseWriter& w, const Request&) { w.Write("x"); }));
  EXPECT_EQ(adapter.CallResource(vt::Context(), CallResourceRequest{}, sender), nullptr);
  // One part means the body was offered once and not sent again after the failure.
  EXPECT_EQ(sender.parts.size(), 1u);
}

TEST(ResourceAdapterTest, ServesARouter) {
  auto router = std::make_shared<Router>();
  ASSERT_EQ(
      router->HandleFunc("POST /columns",
                         [](ResponseWriter& w, const Request& r) { WriteJSON(w, 200, r.Body); }),
      nullptr);
  RecordingSender sender;
  CallResourceRequest req;
  req.Method = "POST";
  // Has no leading "/", yet matches "/columns" because the adapter adds it.
  req.Path = "columns";
  req.Body = "[\"a\"]";
  EXPECT_EQ(New(router)->CallResource(vt::Context(), req, sender), nullptr);
  ASSERT_EQ(sender.parts.size(), 1u);
  EXPECT_EQ(sender.parts[0].Body, "[\"a\"]");

  req.Path = "tables";
  // Without clearing, `parts[0]` would still be the first answer.
  sender.parts.clear();
  EXPECT_EQ(New(router)->CallResource(vt::Context(), req, sender), nullptr);
  EXPECT_EQ(sender.parts[0].Status, 404);
}

}  // namespace
}  // namespace vt::backend::httpadapter
