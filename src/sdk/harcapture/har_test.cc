#include "sdk/harcapture/har.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/testing/test_server.h"

namespace vt::harcapture {
namespace {

using httpclient::Request;
using httpclient::Response;
using httpclient::testing::LocalServer;

struct Recorded {
  std::shared_ptr<Buffer> buffer;
  Context ctx;
};

Recorded Record(int64_t max_body = 0, int64_t max_total = 0) {
  auto b = std::make_shared<Buffer>(max_body, max_total);
  return {b, httpclient::WithContextualMiddleware(Context(), {b->Recorder()})};
}

std::shared_ptr<httpclient::Client> NewClient() { return *httpclient::NewProvider()->New(); }

std::string ReadBody(Response& r) {
  std::string s;
  EXPECT_FALSE(httpclient::ReadAll(*r.body, &s));
  return s;
}

JsonDocument Har(const Buffer& b) {
  auto text = b.ToHARString();
  EXPECT_TRUE(text.ok());
  auto doc = JsonDocument::Parse(*text);
  EXPECT_TRUE(doc.ok()) << *text;
  return std::move(*doc);
}

std::string Value(const JsonValue& list, std::string_view name) {
  for (const auto& e : list.Elements()) {
    if (e["name"].StringOr() == name) return e["value"].StringOr();
  }
  return "<absent>";
}

TEST(HarCapture, SecretsAreRedactedAndBodiesReplayed) {
  LocalServer srv;
  auto rec = Record();
  Request req;
  req.method = "POST";
  req.url = srv.URL("/echo?token=t0k&X-Amz-Security-Token=sess&keep=yes");
  req.SetHeader("Authorization", "AWS4-HMAC-SHA256 Credential=AKIA/…, Signature=abc");
  req.SetHeader("X-Amz-Security-Token", "session-token");
  req.SetHeader("Cookie", "a=1; b=2");
  req.SetHeader("Content-Type", "application/json");
  req.body = httpclient::StringBody("{\"sql\":\"select 1\"}");
  req.content_length = 18;
  auto r = NewClient()->Do(rec.ctx, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadBody(*r), "{\"sql\":\"select 1\"}");  // the caller still gets the body

  ASSERT_EQ(rec.buffer->Len(), 1u);
  std::string text = *rec.buffer->ToHARString();
  for (const char* secret : {"t0k", "sess", "session-token", "Signature=abc", "a=1"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  JsonDocument doc = Har(*rec.buffer);
  JsonValue log = doc.root()["log"];
  EXPECT_EQ(log["version"].StringOr(), "1.2");
  EXPECT_EQ(log["creator"]["version"].StringOr(), "1.0");
  JsonValue e = log["entries"].Elements().at(0);
  JsonValue rq = e["request"];
  EXPECT_EQ(Value(rq["headers"], "Authorization"), "REDACTED");
  EXPECT_EQ(Value(rq["headers"], "X-Amz-Security-Token"), "REDACTED");
  EXPECT_EQ(Value(rq["headers"], "Content-Type"), "application/json");
  EXPECT_EQ(Value(rq["queryString"], "token"), "REDACTED");
  EXPECT_EQ(Value(rq["queryString"], "X-Amz-Security-Token"), "REDACTED");
  EXPECT_EQ(Value(rq["queryString"], "keep"), "yes");
  EXPECT_EQ(Value(rq["cookies"], "b"), "REDACTED");
  EXPECT_EQ(rq["postData"]["text"].StringOr(), "{\"sql\":\"select 1\"}");
  EXPECT_EQ(rq["postData"]["mimeType"].StringOr(), "application/json");
  EXPECT_EQ(rq["bodySize"].Int64Or(), 18);
  EXPECT_EQ(rq["headersSize"].Int64Or(), -1);
  JsonValue rs = e["response"];
  EXPECT_EQ(rs["status"].Int64Or(), 201);
  EXPECT_EQ(rs["statusText"].StringOr(), "201 Created");
  EXPECT_EQ(rs["content"]["text"].StringOr(), "{\"sql\":\"select 1\"}");
  EXPECT_FALSE(rs["content"]["encoding"].valid());
  EXPECT_EQ(e["cache"].Size(), 0u);
  EXPECT_FALSE(e["comment"].valid());
  EXPECT_EQ(e["startedDateTime"].StringOr().back(), 'Z');
}

// The shared list (instance metadata tokens, passwords in the query, user
// information) and the client's own custom headers, whose values come from
// the data source's secure settings.
TEST(HarCapture, CustomHeadersAndTheSharedListAreRedacted) {
  LocalServer srv;
  auto rec = Record();
  httpclient::Options opts;
  opts.Header["X-Custom-Secret"] = {"custom-header-value"};
  opts.Header["Host"] = {"secret-host-override"};
  auto client = *httpclient::NewProvider()->New(opts);
  Request req;
  req.url = "http://user:userinfo-pw@127.0.0.1:" + std::to_string(srv.port()) +
            "/hello?password=query-pw&keep=yes";
  req.SetHeader("X-Aws-Ec2-Metadata-Token", "imds-session-token");
  auto r = client->Do(rec.ctx, std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(ReadBody(*r), "hello ");

  std::string text = *rec.buffer->ToHARString();
  for (const char* secret : {"custom-header-value", "secret-host-override", "userinfo-pw",
                             "query-pw", "imds-session-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
  JsonDocument doc = Har(*rec.buffer);
  JsonValue rq = doc.root()["log"]["entries"].Elements().at(0)["request"];
  EXPECT_EQ(Value(rq["headers"], "X-Custom-Secret"), "REDACTED");
  EXPECT_EQ(Value(rq["headers"], "Host"), "REDACTED");
  EXPECT_EQ(Value(rq["headers"], "X-Aws-Ec2-Metadata-Token"), "REDACTED");
  EXPECT_EQ(Value(rq["queryString"], "password"), "REDACTED");
  EXPECT_EQ(Value(rq["queryString"], "keep"), "yes");
  EXPECT_EQ(rq["url"].StringOr(), srv.URL("/hello?password=REDACTED&keep=yes"));
}

TEST(HarCapture, BinaryBodiesAndTheBodyLimit) {
  LocalServer srv;
  auto rec = Record(/*max_body=*/8);
  auto client = NewClient();
  // Not UTF-8 (a lone 0xff byte): Base64.
  Request bin;
  bin.url = srv.URL("/bytes?v=%ff%fe");
  auto r = client->Do(rec.ctx, std::move(bin));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadBody(*r), "\xff\xfe");
  // Limit + 1 bytes: truncated in the record, whole for the caller.
  Request big;
  big.url = srv.URL("/bytes?v=123456789");
  r = client->Do(rec.ctx, std::move(big));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadBody(*r), "123456789");
  // A request body past the limit still reaches the server whole.
  Request post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  post.body = httpclient::StringBody("abcdefghijklmnopqrst");
  post.content_length = 20;
  r = client->Do(rec.ctx, std::move(post));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ReadBody(*r), "abcdefghijklmnopqrst");

  JsonDocument doc = Har(*rec.buffer);
  auto entries = doc.root()["log"]["entries"].Elements();
  ASSERT_EQ(entries.size(), 3u);
  JsonValue c0 = entries[0]["response"]["content"];
  EXPECT_EQ(c0["encoding"].StringOr(), "base64");
  EXPECT_EQ(c0["text"].StringOr(), "//4=");
  EXPECT_EQ(c0["size"].Int64Or(), 2);
  JsonValue r1 = entries[1]["response"];
  EXPECT_EQ(r1["bodySize"].Int64Or(), -1);
  EXPECT_EQ(r1["content"]["size"].Int64Or(), 8);
  EXPECT_EQ(r1["content"]["text"].StringOr(), "12345678");
  JsonValue q2 = entries[2]["request"];
  EXPECT_EQ(q2["bodySize"].Int64Or(), -1);
  EXPECT_EQ(q2["postData"]["text"].StringOr(), "abcdefgh");
}

TEST(HarCapture, TransportErrorsOrderAndTotalLimit) {
  auto rec = Record(0, /*max_total=*/30);
  Request down;
  down.url = "http://127.0.0.1:1/gone";
  auto r = NewClient()->Do(rec.ctx, std::move(down));
  ASSERT_FALSE(r.ok());

  // Entries appear in the order the exchanges finished.
  Request b;
  b.url = "http://b.example/";
  Request a;
  a.url = "http://a.example/";
  Response resp;
  resp.status_code = 200;
  resp.status = "200 OK";
  Drained body{std::string(20, 'x'), false};
  Time t0 = Time::Now();
  rec.buffer->AddEntry(b, {}, &resp, &body, nullptr, Time{t0.unix_nanos + 5000000},
                       std::chrono::milliseconds(1));
  rec.buffer->AddEntry(a, {}, &resp, &body, nullptr, t0, std::chrono::milliseconds(9));

  JsonDocument doc = Har(*rec.buffer);
  auto entries = doc.root()["log"]["entries"].Elements();
  ASSERT_EQ(entries.size(), 3u);
  JsonValue failed = entries[0];
  EXPECT_EQ(failed["response"]["status"].Int64Or(-9), 0);
  EXPECT_EQ(failed["response"]["bodySize"].Int64Or(), -1);
  EXPECT_EQ(failed["comment"].StringOr().rfind("transport error: ", 0), 0u);
  EXPECT_EQ(entries[1]["request"]["url"].StringOr(), "http://b.example/");
  EXPECT_EQ(entries[2]["request"]["url"].StringOr(), "http://a.example/");
  EXPECT_NE(entries[1]["startedDateTime"].StringOr(), entries[2]["startedDateTime"].StringOr());
  // The first 20-byte text fits under 30 (22 + 2 + the error entry's 4);
  // the second would not: its text is dropped, its sizes stay.
  EXPECT_EQ(entries[1]["response"]["content"]["text"].StringOr(), std::string(20, 'x'));
  EXPECT_EQ(entries[2]["response"]["content"]["text"].StringOr(), "");
  EXPECT_EQ(entries[2]["response"]["content"]["size"].Int64Or(), 20);
}

TEST(HarCapture, PayloadEstimate) {
  struct {
    std::string text;
    int64_t want;
  } cases[] = {{"", 2},     {"abc", 5}, {"a\"b\n", 8}, {"<&>", 20},
               {"\x01", 8}, {"é", 4},   {"\u2028", 8}, {"\xef\xbf\xbd", 8}};
  for (const auto& c : cases) EXPECT_EQ(EstimateJSONLength(c.text), c.want) << c.text;
}

TEST(HarCapture, ConcurrentExchangesShareOneBuffer) {
  LocalServer srv;
  auto rec = Record();
  auto client = NewClient();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        Request req;
        req.url = srv.URL("/bytes?v=" + std::to_string(i * 100 + j));
        auto r = client->Do(rec.ctx, std::move(req));
        if (r.ok()) ReadBody(*r);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(rec.buffer->Len(), 40u);
  EXPECT_TRUE(rec.buffer->ToHARString().ok());
}

}  // namespace
}  // namespace vt::harcapture
