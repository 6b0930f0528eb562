#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <functional>

#include "core/error_source.h"
#include "core/panic.h"
#include "sdk/backend/context_values.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/settings.h"
#include "sdk/httpclient/testing/test_server.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::httpclient {
namespace {

using testing::LocalServer;

// Keeps log records in memory so that a test can search them after the fact. The mutex covers both
// methods, so a record may arrive from another thread while the test is searching.
class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.emplace_back(record);
  }
  // Returns copies made under the lock, so the result stays valid while further records are
  // appended.
  std::vector<std::string> Matching(std::string_view needle) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_) {
      if (s.find(needle) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Builds the smallest settings object the parsers need. The user and basic auth fields keep their
// defaults, so a test that wants them sets them on the returned object. The UID and type given
// here are the ones the label checks expect later.
backend::DataSourceInstanceSettings DS(std::string json,
                                       std::map<std::string, std::string> secure = {}) {
  backend::DataSourceInstanceSettings s;
  s.UID = "uid-1";
  s.Name = "My DS";
  s.Type = "vantrel-redshift-datasource";
  s.JSONData = std::move(json);
  s.DecryptedSecureJSONData = std::move(secure);
  return s;
}

// A read failure marks the test as failed but does not stop it; the bytes collected up to then are
// still returned.
std::string ReadBody(Response& r) {
  std::string s;
  EXPECT_FALSE(ReadAll(*r.body, &s));
  return s;
}

// Hands out at most 7 bytes a read, as a network body does, then ends with
// `end` (null: the end of the stream).
class TrickleBody final : public Body {
 public:
  TrickleBody(std::string bytes, Error end) : bytes_(std::move(bytes)), end_(std::move(end)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // The end is reported by a separate call after the last bytes, so an error does not arrive
    // together with data. Further reads repeat the same end.
    if (off_ == bytes_.size()) {
      if (end_) return end_;
      return size_t{0};
    }
    // The smallest of three bounds wins: the caller's buffer, what is left, and 7. The 26-letter
    // alphabet therefore takes at least four reads, which forces the code under test to loop.
    size_t n = std::min({buf.size(), bytes_.size() - off_, size_t{7}});
    std::copy_n(bytes_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string bytes_;
  Error end_;
  size_t off_ = 0;
};

TEST(Body, ReadAllAndReadUpTo) {
  const std::string abc = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    size_t limit;  // 0: ReadAll
    Error end;
    std::string want;
    bool want_error;
  } cases[] = {
      {"whole body", 0, nullptr, abc, false},
      {"limit inside the body", 10, nullptr, "abcdefghij", false},
      {"limit at the body's length", 26, nullptr, abc, false},
      {"limit past the body", 1000, nullptr, abc, false},
      {"error after the bytes", 0, Error::New("reset"), abc, true},
      {"limit reached before the error", 5, Error::New("reset"), "abcde", false},
  };
  for (const Case& c : cases) {
    TrickleBody body(abc, c.end);
    // Old content must be replaced, not appended to; otherwise the comparison with want would see
    // the leading "stale".
    std::string out = "stale";
    // A limit of 0 is this table's own mark for ReadAll and is not passed on to ReadUpTo.
    Error err = c.limit == 0 ? ReadAll(body, &out) : ReadUpTo(body, c.limit, &out);
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << c.name;
    // Checked in the error case too: the bytes that came before the error must still be delivered.
    EXPECT_EQ(out, c.want) << c.name;
    // Both functions must leave kReadAllPadding bytes of spare capacity behind the content,
    // whatever the outcome.
    EXPECT_GE(out.capacity(), out.size() + kReadAllPadding) << c.name;
  }

  // What a limit leaves unread stays in the body.
  TrickleBody body(abc, nullptr);
  std::string head, rest;
  // Takes "abc" although the body would hand out up to 7 bytes. If ReadUpTo read ahead, the
  // letters after "abc" would be missing from rest.
  ASSERT_FALSE(ReadUpTo(body, 3, &head));
  ASSERT_FALSE(ReadAll(body, &rest));
  EXPECT_EQ(head + rest, abc);

  // A body of exactly its announced length is read without growing past
  // it: peak memory follows the body, not twice the body.
  const std::string big(1 << 20, 'x');
  std::unique_ptr<Body> view = ViewBody(big);
  std::string got;
  // The third argument announces the length, here 1048576 bytes.
  ASSERT_FALSE(ReadAll(*view, &got, big.size()));
  EXPECT_EQ(got, big);
  // The bound is 1052672 bytes. A buffer that doubled just to discover the end of the stream would
  // reach about 2 MiB and fail here.
  EXPECT_LT(got.capacity(), big.size() + 4096);
  view->Close();
  // A closed body must report an error, not an end of stream. The buffer is merely a valid
  // one-byte target.
  EXPECT_FALSE(view->Read(std::span<char>(got.data(), 1)).ok());
}

TEST(Settings, DefaultsHeadersAndWrongTypes) {
  auto s = ParseHTTPSettings("", {});
  ASSERT_TRUE(s.ok());
  TimeoutOptions t = s->Timeouts();
  EXPECT_EQ(t.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(t.DialTimeout, std::chrono::seconds(10));
  EXPECT_EQ(t.MaxIdleConns, 100);
  EXPECT_EQ(s->Access, "proxy");

  // Header names and values are paired by their number, counting up from 1. Number 5 has both a
  // name and a value but is lost because there is no name 4. The second group of keys carries
  // wrong types and a fraction, which must not make the parse fail.
  auto h = ParseHTTPSettings(
      R"({"httpHeaderName1":"X-A","httpHeaderName2":"X-B","httpHeaderName3":"X-C","httpHeaderName5":"X-E",
          "timeout":"5","dialTimeout":2.9,"tlsSkipVerify":"yes","httpMaxIdleConns":7})",
      {{"httpHeaderValue1", "a"}, {"httpHeaderValue3", "c"}, {"httpHeaderValue5", "e"}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Header,
            (Header{{"X-A", {"a"}}, {"X-C", {"c"}}}));  // 2 has no value; 4 ends the scan
  EXPECT_EQ(h->Timeout, std::chrono::seconds(30));      // a string is ignored
  EXPECT_EQ(h->DialTimeout, std::chrono::seconds(2));   // fraction dropped
  // The string "yes" is not a boolean, so verification stays on.
  EXPECT_FALSE(h->TLSSkipVerify);
  EXPECT_EQ(h->MaxIdleConns, 7);

  // Unlike a value of the wrong type, text that is not JSON is an error, and HTTPClientOptions
  // passes that error on.
  EXPECT_FALSE(ParseHTTPSettings("{not json", {}).ok());
  backend::DataSourceInstanceSettings bad = DS("{not json");
  EXPECT_FALSE(HTTPClientOptions(bad, Context()).ok());
}

// Numbers far out of range are bounded, never wrapped; a negative one
// keeps the default, so it cannot lift a limit.
TEST(Settings, NumbersOutOfRangeAreBoundedNeverWrapped) {
  // The upper bound matters because of the unit: 1e10 seconds are 1e19 nanoseconds, more than the
  // roughly 9.2e18 a signed 64-bit count can hold.
  const Duration max_secs = std::chrono::seconds(kMaxSettingSeconds);
  struct Case {
    std::string json;
    // A predicate rather than an expected value, since the rows look at different fields and some
    // at two of them.
    std::function<bool(const HTTPSettings&)> ok;
  } cases[] = {
      {R"({"timeout":1e10})", [&](const HTTPSettings& s) { return s.Timeout == max_secs; }},
      {R"({"timeout":1e300})", [&](const HTTPSettings& s) { return s.Timeout == max_secs; }},
      {R"({"timeout":-5})",
       [](const HTTPSettings& s) { return s.Timeout == std::chrono::seconds(30); }},
      {R"({"timeout":-1e300})",
       [](const HTTPSettings& s) { return s.Timeout == std::chrono::seconds(30); }},
      {R"({"timeout":0})", [](const HTTPSettings& s) { return s.Timeout == Duration::zero(); }},
      {R"({"dialTimeout":9.2e18,"httpKeepAlive":1e19})",
       [&](const HTTPSettings& s) { return s.DialTimeout == max_secs && s.KeepAlive == max_secs; }},
      {R"({"httpIdleConnTimeout":-1})",
       [](const HTTPSettings& s) { return s.IdleConnTimeout == std::chrono::seconds(90); }},
      {R"({"httpMaxIdleConns":1e12})",
       [](const HTTPSettings& s) { return s.MaxIdleConns == kMaxSettingCount; }},
      {R"({"httpMaxIdleConnsPerHost":1e300,"httpMaxConnsPerHost":-3})",
       [](const HTTPSettings& s) {
         // The negative -3 falls back to the default of 0, while the huge value in the same object
         // is capped.
         return s.MaxIdleConnsPerHost == kMaxSettingCount && s.MaxConnsPerHost == 0;
       }},
  };
  for (const Case& c : cases) {
    auto s = ParseHTTPSettings(c.json, {});
    ASSERT_TRUE(s.ok()) << c.json;
    EXPECT_TRUE(c.ok(*s)) << c.json;
  }
  // The secure SOCKS proxy's own timeouts follow the same bounds.
  backend::DataSourceInstanceSettings ds =
      DS(R"({"enableSecureSocksProxy":true,"timeout":1e300,"keepAlive":-7})");
  auto p = ProxyOptions(ds, std::nullopt);
  // Both levels are checked before the dereferences below: the call may fail, and a success may
  // still carry no proxy options.
  ASSERT_TRUE(p.ok() && *p);
  EXPECT_EQ((*p)->Timeouts->Timeout, max_secs);
  // The proxy reads its keep-alive from the key keepAlive, not httpKeepAlive. The value -7 leaves
  // the default of 30 seconds.
  EXPECT_EQ((*p)->Timeouts->KeepAlive, std::chrono::seconds(30));
}

TEST(Settings, ClientOptionsFromInstanceSettings) {
  auto ds = DS(
      R"({"basicAuth":true,"basicAuthUser":"json-user","tlsAuthWithCACert":true,"serverName":"db"})",
      {{"basicAuthPassword", "bp"}, {"password", "p"}, {"tlsCACert", "CA"}});
  auto o = HTTPClientOptions(ds, Context());
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->BasicAuth->User, "json-user");
  EXPECT_EQ(o->TLS->CACertificate, "CA");
  EXPECT_EQ(o->TLS->ServerName, "db");
  EXPECT_EQ(o->Labels.at("datasource_uid"), "uid-1");
  EXPECT_EQ(o->Labels.at("datasource_type"), "vantrel-redshift-datasource");
  // The settings object as JSON, which every copy of the options (one per
  // middleware of the chain) shares rather than copies.
  const auto& data = std::any_cast<const SharedString&>(o->CustomOptions.at("vantrelData"));
  EXPECT_EQ(
      data.str(),
      R"({"basicAuth":true,"basicAuthUser":"json-user","tlsAuthWithCACert":true,"serverName":"db"})");
  const Options copy = *o;
  EXPECT_EQ(std::any_cast<const SharedString&>(copy.CustomOptions.at("vantrelData")).data(),
            data.data());
  EXPECT_FALSE(o->ProxyOptions.has_value());

  ds.User = "plain-user";  // the settings' own user switches basic auth on
  o = HTTPClientOptions(ds, Context());
  EXPECT_EQ(o->BasicAuth->User, "plain-user");
  EXPECT_EQ(o->BasicAuth->Password, "p");
  ds.BasicAuthEnabled = true;
  ds.BasicAuthUser = "own-user";
  o = HTTPClientOptions(ds, Context());
  EXPECT_EQ(o->BasicAuth->User, "own-user");
  EXPECT_EQ(o->BasicAuth->Password, "bp");

  // Forced TLS 1.3 creates TLS options where there were none.
  auto plain = DS("{}");
  Context ctx = backend::WithVantrelConfig(
      Context(), backend::VantrelCfg(std::map<std::string, std::string>{
                     {"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,pluginsForceTls13"}}));
  o = HTTPClientOptions(plain, ctx);
  ASSERT_TRUE(o->TLS.has_value());
  EXPECT_EQ(o->TLS->MinVersion, kVersionTLS13);
  EXPECT_EQ(o->TLS->MaxVersion, kVersionTLS13);
}

TEST(Settings, SecureSocksProxyOptions) {
  auto ds =
      DS(R"({"enableSecureSocksProxy":true,"timeout":7})", {{"secureSocksProxyPassword", "pw"}});
  // Without the host's proxy the options are enabled but have no client side.
  auto o = HTTPClientOptions(ds, Context());
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(o->ProxyOptions.has_value());
  EXPECT_TRUE(o->ProxyOptions->Enabled);
  EXPECT_FALSE(o->ProxyOptions->ClientCfg.has_value());
  // No proxy user name was configured, so the data source's UID stands in for it; the case further
  // down sets one and gets "u" instead.
  EXPECT_EQ(o->ProxyOptions->Auth->Username, "uid-1");
  EXPECT_EQ(o->ProxyOptions->Auth->Password, "pw");
  EXPECT_EQ(o->ProxyOptions->Timeouts->Timeout, std::chrono::seconds(7));
  // Such a client builds and works without a proxy.
  EXPECT_TRUE(NewProvider()->New(*o).ok());

  // The host side of the proxy comes from configuration values carried in the context. The address
  // is not dialled here, since the test ends at construction. The root certificate entry holds two
  // paths separated by a space.
  std::map<std::string, std::string> host = {
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1"},
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a.pem /b.pem"}};
  Context ctx = backend::WithVantrelConfig(Context(), backend::VantrelCfg(host));
  o = HTTPClientOptions(DS(R"({"enableSecureSocksProxy":true,"secureSocksProxyUsername":"u"})"),
                        ctx);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(o->ProxyOptions->Auth->Username, "u");
  EXPECT_EQ(o->ProxyOptions->ClientCfg->RootCAs, (std::vector<std::string>{"/a.pem", "/b.pem"}));
  // Unreadable root files fail the client construction.
  auto c = NewProvider()->New(*o);
  ASSERT_FALSE(c.ok());
  // rfind with position 0 is a prefix test; what follows the prefix depends on the file error and
  // is left open.
  EXPECT_EQ(c.error().Message().rfind("instantiating tls dialer: ", 0), 0u) << c.error().Message();

  // A value that is not a boolean fails the options as a whole instead of counting as false.
  host["VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"] = "maybe";
  ctx = backend::WithVantrelConfig(Context(), backend::VantrelCfg(host));
  EXPECT_FALSE(HTTPClientOptions(DS(R"({"enableSecureSocksProxy":true})"), ctx).ok());
  // Only the boolean true switches the proxy on.
  EXPECT_FALSE(HTTPClientOptions(DS(R"({"enableSecureSocksProxy":"true"})"), Context())
                   ->ProxyOptions.has_value());
}

TEST(Provider, ArgumentCountsAndDuplicateNames) {
  // Both calls accept at most one options element. Two are a programming mistake, so they raise a
  // Panic instead of returning an error.
  EXPECT_THROW(NewProvider(std::vector<ProviderOptions>(2)), Panic);
  EXPECT_THROW((void)NewProvider()->New(std::vector<Options>(2)), Panic);
  Options o;
  // Two middlewares with the same name are refused when the client is built, before a request
  // could run the chain.
  o.Middlewares = {CustomHeadersMiddleware(), CustomHeadersMiddleware()};
  auto r = NewProvider()->New(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "middleware with name CustomHeaders already exists");
  // The leading digit goes, the space becomes an underscore, the hyphen is dropped, and the later
  // digit stays because it is no longer in first place. In "1-" below nothing survives, which is
  // an error of its own.
  EXPECT_EQ(*SanitizeLabelName("1my ds-type_2"), "my_dstype_2");
  EXPECT_EQ(SanitizeLabelName("").error().Message(), "label name cannot be empty");
  EXPECT_EQ(SanitizeLabelName("1-").error().Message(),
            "label name only contains invalid chars: \"1-\"");
}

// Proves the order of the chain by letting each middleware record its name before it calls the
// next one, so the recorded order runs from the outermost to the innermost.
TEST(Provider, MiddlewareOrderHooksAndProviderMiddlewares) {
  std::vector<std::string> order;
  auto mark = [&order](std::string name) {
    return NamedMiddlewareFunc(name, [&order, name](const Options&,
                                                    std::shared_ptr<RoundTripper> next) {
      // The name and next are captured by value because the round tripper outlives the factory
      // call that made it. The order vector is captured by reference and lives until the end of
      // the test.
      return std::make_shared<RoundTripperFunc>([&order, name, next](const Context& c, Request& r) {
        order.push_back(name);
        return next->RoundTrip(c, r);
      });
    });
  };
  ProviderOptions po;
  po.Middlewares = {mark("provider")};
  int transport_hooks = 0;
  po.ConfigureTransport = [&](const Options&, TransportConfig&) { ++transport_hooks; };
  Options o;
  o.Middlewares = {mark("first"), mark("second")};
  o.ConfigureTransport = [&](const Options&, TransportConfig&) { ++transport_hooks; };
  // The hook receives the assembled list and returns the one to use. Its addition ends up behind
  // the provider's middleware, so the hook must run after the two lists are joined.
  o.ConfigureMiddleware = [&](const Options&, MiddlewareList l) {
    l.push_back(mark("added-by-hook"));
    return l;
  };
  auto c = NewProvider(po)->New(o);
  ASSERT_TRUE(c.ok());
  // Both transport hooks, the provider's and the client's, have run by the time New returns,
  // before a request is sent.
  EXPECT_EQ(transport_hooks, 2);
  LocalServer srv;
  Request req;
  req.url = srv.URL("/hello");
  ASSERT_TRUE((*c)->Do(Context(), std::move(req)).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "provider", "added-by-hook"}));
}

// Runs the default middleware chain against a local server while a CaptureSink replaces the
// process-wide log sink. SetUp keeps the previous sink and TearDown restores it, so later tests do
// not log into this one's sink.
class DefaultChainTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = log::SetSink(sink_); }
  void TearDown() override { log::SetSink(old_); }
  // Overwrites the labels in the given options, so the tests can rely on "chain test" and "uid-9"
  // showing up in metrics and logs.
  std::shared_ptr<vt::httpclient::Client> MakeClient(Options o) {
    o.Labels = {{"datasource_type", "chain test"},
                {"datasource_uid", "uid-9"},
                {"datasource_name", "Chain"}};
    auto c = NewProvider()->New(std::move(o));
    EXPECT_TRUE(c.ok());
    return *c;
  }
  // Sends the request to the server's /headers page and returns the text, which lists the headers
  // as the server received them. A URL already set in the request is replaced.
  std::string Headers(vt::httpclient::Client& c, Request req, const Context& ctx = Context()) {
    req.url = srv_.URL("/headers");
    auto r = c.Do(ctx, std::move(req));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? ReadBody(*r) : "";
  }
  LocalServer srv_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> old_;
};

TEST_F(DefaultChainTest, HeadersSetUnlessTheRequestHasThem) {
  Options o;
  o.BasicAuth = BasicAuthOptions{"user", "pass"};
  // Two values under one name must reach the server as two header lines. The lower-case "host"
  // must change the Host header, which otherwise follows the URL.
  o.Header = {{"X-Custom", {"v1", "v2"}}, {"host", {"virtual.example"}}};
  auto c = MakeClient(o);
  std::string seen = Headers(*c, Request());
  EXPECT_NE(seen.find("Authorization: Basic dXNlcjpwYXNz"), std::string::npos) << seen;
  // Without a user agent in the context, the plain word Vantrel leads; the last case of this test
  // shows the other form.
  EXPECT_NE(seen.find("User-Agent: Vantrel vantrel-redshift-datasource/2.5.8"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("X-Custom: v1"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Custom: v2"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Host: virtual.example"), std::string::npos) << seen;

  Request own;
  own.SetHeader("Authorization", "Bearer mine");
  own.SetHeader("User-Agent", "mine/1");
  // Custom headers follow a different rule from the two above: the configured values replace the
  // request's own, so "replaced" must not reach the server.
  own.SetHeader("X-Custom", "replaced");
  seen = Headers(*c, std::move(own));
  EXPECT_NE(seen.find("Authorization: Bearer mine"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: mine/1"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("replaced"), std::string::npos) << seen;

  // The host's user agent leads when the context has one.
  Context ctx = backend::WithUserAgent(Context(),
                                       *backend::UserAgent::Parse("Vantrel/10.1.0 (linux; amd64)"));
  seen = Headers(*c, Request(), ctx);
  EXPECT_NE(
      seen.find("User-Agent: Vantrel/10.1.0 (linux; amd64) vantrel-redshift-datasource/2.5.8"),
      std::string::npos)
      << seen;
}

TEST_F(DefaultChainTest, ResponseLimitFailsPastTheLimitAndWarnsOnce) {
  auto c = MakeClient({});
  Context ctx = backend::WithVantrelConfig(
      Context(),
      backend::VantrelCfg(std::map<std::string, std::string>{{"VT_RESPONSE_LIMIT", "10"}}));
  Request req;
  // Eleven bytes, one more than the limit of 10 set in the context.
  req.url = srv_.URL("/bytes?v=0123456789A");
  auto r = c->Do(ctx, std::move(req));
  ASSERT_TRUE(r.ok());
  char buf[64];
  size_t got = 0;
  Error err;
  // The bound of five reads keeps the test from looping forever if the error does not come. An
  // error ends the loop at once, which leaves the count of bytes delivered before it.
  for (int i = 0; i < 5 && !err; ++i) {
    auto n = r->body->Read(std::span<char>(buf + got, sizeof buf - got));
    if (n.ok())
      got += *n;
    else
      err = n.error();
  }
  // The bytes within the limit are delivered before the failure is reported.
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(err.Message(), "error: http: response body too large, response limit is set to: 10");
  EXPECT_TRUE(Is(err, kErrResponseTooLarge));
  auto warns = sink_->Matching("downstream response body exceeded limit");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("\"limit_bytes\":10"), std::string::npos) << warns[0];
  EXPECT_NE(warns[0].find("uid-9"), std::string::npos) << warns[0];

  // A body of exactly the limit reads whole; a per-request override wins.
  Request exact;
  exact.url = srv_.URL("/bytes?v=0123456789");
  auto e = c->Do(ctx, std::move(exact));
  EXPECT_EQ(ReadBody(*e), "0123456789");
  Request over;
  over.url = srv_.URL("/bytes?v=0123456789");
  // The value 4 overrides the 10 already in the context, so a body that has just passed now fails.
  auto o = c->Do(WithResponseLimit(ctx, 4), std::move(over));
  std::string s;
  EXPECT_TRUE(Is(ReadAll(*o->body, &s), kErrResponseTooLarge));
}

// Sends one successful request and checks its exact lines in the metrics text, then one that
// cannot connect and checks how its error is marked.
TEST_F(DefaultChainTest, MetricsAndDownstreamMarking) {
  auto c = MakeClient({});
  Context ctx = backend::WithEndpoint(Context(), "queryData");
  Request req;
  req.url = srv_.URL("/bytes?v=abc");
  auto r = c->Do(ctx, std::move(req));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadBody(*r), "abc");
  r->body->Close();
  // The default registry is shared by the whole process. The exact count of 1 and size of 3 hold
  // as long as no other test sends a request with this type label and the endpoint queryData.
  std::string text = *metrics::Registry::Default().GatherText();
  // The label "chain test" appears as chain_test after sanitizing, and the method is in lower
  // case.
  EXPECT_NE(text.find("plugins_datasource_request_total{datasource_type=\"chain_test\",code="
                      "\"200\",method=\"get\","
                      "secure_socks_ds_proxy_enabled=\"false\",endpoint=\"queryData\"} 1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("plugins_datasource_response_size{datasource_type=\"chain_test\","
                      "secure_socks_ds_proxy_enabled=\"false\",endpoint=\"queryData\"} 3"),
            std::string::npos);
  EXPECT_NE(text.find("plugins_datasource_response_size_bytes_bucket"), std::string::npos);
  EXPECT_NE(
      text.find(
          "# HELP plugins_datasource_request_in_flight A gauge of outgoing external data source "
          "requests currently being sent by Vantrel"),
      std::string::npos);

  Request refused;
  // Nothing is expected to listen on port 1 of the loopback address, so connecting fails without
  // leaving the machine.
  refused.url = "http://127.0.0.1:1/";
  auto f = c->Do(ctx, std::move(refused));
  ASSERT_FALSE(f.ok());
  // As looks for the typed error inside the one returned; a connection failure must be attributed
  // to the downstream side.
  auto* src = As<ErrorWithSource>(f.error());
  ASSERT_NE(src, nullptr) << f.error().Message();
  EXPECT_EQ(src->source(), "downstream");
}

TEST_F(DefaultChainTest, ContextualMiddlewaresRunForTheirRequestOnly) {
  auto c = MakeClient({});
  auto tag = NamedMiddlewareFunc("tag", [](const Options&, std::shared_ptr<RoundTripper> next) {
    return std::make_shared<RoundTripperFunc>([next](const Context& ctx, Request& r) {
      r.SetHeader("X-Tag", "per-call");
      return next->RoundTrip(ctx, r);
    });
  });
  // The middleware travels in the context, not in the client's options. The second call uses the
  // same client with a plain context and must not see the header, which shows that nothing was
  // left behind in the client.
  Context ctx = WithContextualMiddleware(Context(), {tag});
  EXPECT_NE(Headers(*c, Request(), ctx).find("X-Tag: per-call"), std::string::npos);
  EXPECT_EQ(Headers(*c, Request()).find("X-Tag"), std::string::npos);
}

}  // namespace
}  // namespace vt::httpclient
