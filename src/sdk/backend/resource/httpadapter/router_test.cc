/*
 * Drives a Router directly, without the adapter, using an in-memory writer and hand-made requests.
 * Most tests register patterns whose handlers echo the pattern and the path values they saw, so
 * the body alone shows which route won and what it captured. The rest cover the 404 and 405
 * answers, the path limits, a router nested inside another router's handler, and which patterns
 * registration refuses.
 */
#include "sdk/backend/resource/httpadapter/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vt::backend::httpadapter {
namespace {

// Records what a handler writes.
class RecordingWriter final : public ResponseWriter {
 public:
  HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // 0 means no status yet, so only the first one is kept, as ResponseWriter requires.
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
  }
  // Nothing to send: body and headers stay in memory for the test to read.
  void Flush() override {}

  HeaderMap header;
  int status = 0;
  std::string body;
};

// A router whose handlers answer with their own pattern and the path
// values they saw.
class RouterTest : public testing::Test {
 protected:
  void Register(std::string_view pattern) {
    // The handler outlives this call, so it captures an owned copy instead of the string_view.
    std::string name(pattern);
    ASSERT_EQ(router_.HandleFunc(pattern,
                                 [name](ResponseWriter& w, const Request& r) {
                                   std::string out = name;
                                   // The map iterates in key order, which makes the echoed text
                                   // predictable, e.g. "/statements/{id} id=42".
                                   for (const auto& [k, v] : r.PathValues) out += " " + k + "=" + v;
                                   w.Write(out);
                                 }),
              nullptr)
        << pattern;
  }

  RecordingWriter Serve(std::string method, std::string path) {
    Request r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    RecordingWriter w;
    // Path values are valid only during this call, so handlers must put them into the body for a
    // test to see them.
    router_.ServeHTTP(w, r);
    return w;
  }

  Router router_;
};

TEST_F(RouterTest, ChoosesTheMostSpecificRoute) {
  // "/statements/{id}" is registered before "/statements/latest", so taking the first match in
  // registration order would fail the test.
  for (const char* p :
       {"/tables", "GET /schemas", "POST /schemas", "/statements/{id}", "/statements/latest",
        "DELETE /statements/{id}", "/files/{rest...}", "/a/{x}/c", "/{y}/b/c", "/"}) {
    Register(p);
  }
  struct Case {
    const char* method;
    const char* path;
    const char* want;
  };
  // HEAD is served by the GET route. "a%2Fb" stays one segment and is decoded only after
  // splitting, giving id=a/b. "/a/b/c" fits both "/a/{x}/c" and "/{y}/b/c", each with two
  // literals, and the literal "a" on the left decides.
  const Case cases[] = {
      {"GET", "/tables", "/tables"},
      {"POST", "tables", "/tables"},  // the leading "/" is optional
      {"GET", "/schemas", "GET /schemas"},
      {"HEAD", "/schemas", "GET /schemas"},
      {"POST", "/schemas", "POST /schemas"},
      {"GET", "/statements/42", "/statements/{id} id=42"},
      {"GET", "/statements/a%2Fb", "/statements/{id} id=a/b"},
      {"GET", "/statements/latest", "/statements/latest"},
      {"DELETE", "/statements/42", "DELETE /statements/{id} id=42"},
      {"GET", "/files", "/files/{rest...} rest="},
      {"GET", "/files/x/y/z", "/files/{rest...} rest=x/y/z"},
      {"GET", "/files/x//z/", "/files/{rest...} rest=x//z/"},
      {"GET", "/a/b/c", "/a/{x}/c x=b"},  // the leftmost literal decides
      {"GET", "/", "/"},
  };
  for (const Case& c : cases) {
    RecordingWriter w = Serve(c.method, c.path);
    EXPECT_EQ(w.status, 200) << c.method << " " << c.path;
    EXPECT_EQ(w.body, c.want) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, AnswersNotFoundAndMethodNotAllowed) {
  Register("GET /schemas");
  Register("PUT /schemas");
  Register("/statements/{id}");

  RecordingWriter missing = Serve("GET", "/tables");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_THAT(missing.header["Content-Type"], testing::ElementsAre("text/plain; charset=utf-8"));

  // "{id}" takes exactly one segment, so having none or two finds no route.
  EXPECT_EQ(Serve("GET", "/statements").status, 404);
  EXPECT_EQ(Serve("GET", "/statements/1/2").status, 404);
  // Paths match exactly: no trailing or doubled slashes.
  for (const char* near : {"/schemas/", "//schemas", "/statements//1", "/statements/1/"}) {
    EXPECT_EQ(Serve("GET", near).status, 404) << near;
  }

  // The path is known but not for POST, hence 405 rather than 404. "Allow" lists HEAD although
  // only GET and PUT were registered, because GET routes also serve HEAD.
  RecordingWriter wrong = Serve("POST", "/schemas");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "405 method not allowed\n");
  EXPECT_THAT(wrong.header["Allow"], testing::ElementsAre("GET, HEAD, PUT"));
}

TEST_F(RouterTest, BoundsHostilePaths) {
  // This pattern would match any path, so the 404s below can only come from the limits.
  Register("/{rest...}");
  std::string deep;
  // The inclusive bound builds kMaxSegments + 1 = 65 segments in only 130 bytes, so the segment
  // limit is tested apart from the length limit.
  for (size_t i = 0; i <= Router::kMaxSegments; ++i) deep += "/x";
  EXPECT_EQ(Serve("GET", deep).status, 404);
  // The leading "/" plus 8192 characters makes 8193 bytes, one over the limit, in a single
  // segment.
  EXPECT_EQ(Serve("GET", "/" + std::string(Router::kMaxPathBytes, 'x')).status, 404);
  // Malformed escapes are no error here; they reach the handler as literal text.
  EXPECT_EQ(Serve("GET", "/%zz%").body, "/{rest...} rest=%zz%");
}

// A router below another sees its own route's values; each caller sees its
// own again once the call returns, and the body reaches the handler
// untouched.
TEST(RouterNestingTest, EachRouterSeesItsOwnValues) {
  auto inner = std::make_shared<Router>();
  std::string seen;
  ASSERT_EQ(inner->HandleFunc("/a/{x}/b/{y}",
                              [&](ResponseWriter&, const Request& r) {
                                seen =
                                    r.PathValue("x") + "," + r.PathValue("y") + "," + r.Body.str();
                              }),
            nullptr);
  Router outer;
  std::string before, after;
  // For "/a/1/b/2" this route captures x=1 and rest="b/2". The inner router gets the same Request
  // and captures x=1 and y=2, so `after` equals `before` only if the inner router puts the outer
  // values back.
  ASSERT_EQ(outer.HandleFunc("/a/{x}/{rest...}",
                             [&](ResponseWriter& w, const Request& r) {
                               before = r.PathValue("rest");
                               inner->ServeHTTP(w, r);
                               after = r.PathValue("rest");
                             }),
            nullptr);
  Request r;
  r.Method = "POST";
  r.Path = "/a/1/b/2";
  r.Body = "body";
  // Values present before the call must be back once the outer router returns.
  r.PathValues = {{"caller", "own"}};
  RecordingWriter w;
  outer.ServeHTTP(w, r);
  EXPECT_EQ(seen, "1,2,body");
  EXPECT_EQ(before, "b/2");
  EXPECT_EQ(after, "b/2");
  EXPECT_EQ(r.PathValues, (std::map<std::string, std::string, std::less<>>{{"caller", "own"}}));
}

TEST(RouterPatternTest, RejectsMalformedAndDuplicatePatterns) {
  Router router;
  auto noop = [](ResponseWriter&, const Request&) {};
  ASSERT_EQ(router.HandleFunc("/tables/{name}", noop), nullptr);
  // The same segments with a method form a separate route, not a duplicate.
  ASSERT_EQ(router.HandleFunc("GET /tables/{name}", noop), nullptr);
  // Covers a missing leading "/", broken or partial braces, an empty, repeated or invalid wildcard
  // name, "{rest...}" before the last segment, a bad method character and an empty segment.
  // "/tables/{other}" is refused as a duplicate of "/tables/{name}", since wildcard names do not
  // count.
  for (const char* bad : {"", "tables", "GET tables", "/a/{", "/a/x{y}", "/{}", "/{a}/{a}",
                          "/{rest...}/x", "/{a-b}", "G(T /x", "/tables/{other}", "/a//b"}) {
    EXPECT_NE(router.HandleFunc(bad, noop), nullptr) << bad;
  }
  EXPECT_TRUE(router.Has("/tables/{x}"));
  EXPECT_FALSE(router.Has("/tables/{x}/"));
  // The route without a method would serve this POST, but `Has` asks for the exact registration,
  // method included.
  EXPECT_FALSE(router.Has("POST /tables/{x}"));
  EXPECT_FALSE(router.Has("/tables"));
}

}  // namespace
}  // namespace vt::backend::httpadapter
