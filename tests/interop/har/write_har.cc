// Runs one query request with HAR capture on through the handler chain; the
// query makes outgoing calls through a client to a local server. Writes
// the captured HAR text to <out>; exits non-zero when capture misbehaves
// (no "__har__" entry, or an entry for a header value other than "true").
//
// Usage: write_har <out.har>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "core/json.h"
#include "sdk/backend/handler.h"
#include "sdk/harcapture/har.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/testing/test_server.h"
#include "sdk/middleware/middlewares.h"

namespace vt {
namespace {

// The innermost handler of the chain. It sends its calls one after another through the client it
// is given, passing on the context it receives, and answers with an empty response, because only
// the traffic matters here. A call that fails does not fail the query.
class Querier final : public backend::QueryDataHandler {
 public:
  Querier(std::shared_ptr<httpclient::Client> client, std::string base)
      : client_(std::move(client)), base_(base) {}
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest&) override {
    httpclient::Request post;
    post.method = "POST";
    // Credential-like values sit beside ordinary ones, here page=2 and in the headers
    // Content-Type, so the captured text shows how each kind is treated.
    post.url = base_ + "/echo?token=t0k3n&X-Amz-Security-Token=s3ss10n&X-Amz-Signature=abc&page=2";
    post.SetHeader("Authorization",
                   "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/x, Signature=deadbeef");
    post.SetHeader("X-Amz-Security-Token", "s3ss10n");
    post.SetHeader("Content-Type", "application/x-amz-json-1.1");
    post.SetHeader("Cookie", "session=c00k1e");
    std::string sql = R"({"Sql":"select '<b>' & 1"})";
    // The length must be taken before the next line moves the string away.
    post.content_length = static_cast<int64_t>(sql.size());
    post.body = httpclient::StringBody(std::move(sql));
    Drain(client_->Do(ctx, std::move(post)));
    httpclient::Request bin;
    // The escaped bytes include ff, which never occurs in valid UTF-8.
    bin.url = base_ + "/bytes?v=%00%ff%10";
    Drain(client_->Do(ctx, std::move(bin)));
    httpclient::Request down;
    // Normally nothing listens on port 1, so this stands for a call that gets no response at all.
    down.url = "http://127.0.0.1:1/unreachable";
    Drain(client_->Do(ctx, std::move(down)));
    // An HTTP/2 peer, when the caller runs one (VT_H2_URL, VT_H2_CA).
    const char* h2 = std::getenv("VT_H2_URL");
    const char* ca = std::getenv("VT_H2_CA");
    // Both variables are needed: the peer gets its own client, built to accept the CA certificate
    // read from the VT_H2_CA file. Failing to build that client does fail the query, unlike a
    // failed call.
    if (h2 && ca) {
      httpclient::Options o;
      o.TLS = httpclient::TLSOptions{.CACertificate = httpclient::testing::ReadText(ca)};
      auto tls_client = httpclient::NewProvider()->New(o);
      if (!tls_client.ok()) return tls_client.error();
      httpclient::Request req;
      req.url = h2;
      Drain((*tls_client)->Do(ctx, std::move(req)));
    }
    return backend::NewQueryDataResponse();
  }

 private:
  // Reads the body to its end so that each exchange is complete before the next begins; errors are
  // dropped on purpose, as the unreachable call is expected to fail.
  static void Drain(Result<httpclient::Response> r) {
    if (!r.ok()) return;
    std::string s;
    (void)httpclient::ReadAll(*r->body, &s);
  }
  std::shared_ptr<httpclient::Client> client_;
  std::string base_;
};

int Main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_har <out.har>\n";
    return 2;
  }
  httpclient::testing::LocalServer srv;
  harcapture::InstallHarCapture();
  auto client = httpclient::NewProvider()->New();
  if (!client.ok()) return 1;
  auto handlers = std::make_shared<backend::Handlers>();
  handlers->QueryDataHandler = std::make_shared<Querier>(*client, srv.URL(""));
  auto chain =
      middleware::HandlerFromMiddlewares(handlers, {middleware::NewHarCaptureMiddleware()});
  if (!chain.ok()) return 1;

  backend::QueryDataRequest req;
  backend::DataSourceInstanceSettings ds;
  ds.UID = "ds-uid";
  req.PluginContext.DataSourceInstanceSettings = ds;
  // The value is compared by case: "TRUE" must leave capture off. The same request is then sent
  // again with "true", so the header value is the only difference between the two runs.
  req.Headers["X-Vantrel-HAR-Capture"] = "TRUE";
  auto off = (*chain)->QueryData(Context(), req);
  // The entry's key is "__har__" followed by the data source UID set above. Using count looks it
  // up without inserting it, which operator[] would do.
  if (!off.ok() || (*off)->Responses.count("__har__ds-uid")) {
    std::cerr << "capture ran for a header value other than \"true\"\n";
    return 1;
  }
  req.Headers["X-Vantrel-HAR-Capture"] = "true";
  auto r = (*chain)->QueryData(Context(), req);
  if (!r.ok() || !(*r)->Responses.count("__har__ds-uid")) {
    std::cerr << "no __har__ entry in the response\n";
    return 1;
  }
  const auto& frames = (*r)->Responses["__har__ds-uid"].Frames;
  // The HAR travels in the custom metadata of exactly one frame; each step is checked before it is
  // dereferenced.
  if (frames.size() != 1 || !frames[0]->meta || !frames[0]->meta->custom) return 1;
  auto doc = JsonDocument::Parse(*frames[0]->meta->custom);
  if (!doc.ok()) return 1;
  // The custom JSON is a wrapper whose "har" member holds the HAR as a string, so the file
  // receives the unwrapped text.
  std::ofstream(argv[1]) << doc->root()["har"].StringOr();
  return 0;
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) { return vt::Main(argc, argv); }
