#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/error_source.h"
#include "core/testing/bounded.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/testing/peers.h"
#include "sdk/httpclient/testing/test_server.h"

namespace vt::httpclient {
namespace {

using testing::LocalServer;
using testing::TempDir;
using testing::TestPKI;

std::shared_ptr<Client> NewClient(Options o = {}) {
  auto c = NewProvider()->New(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

std::string Body(Response& r) {
  std::string s;
  EXPECT_FALSE(ReadAll(*r.body, &s));
  return s;
}

TEST(Transport, GetAndPostReuseOneConnection) {
  LocalServer srv;
  auto client = NewClient();
  for (int i = 0; i < 5; ++i) {
    Request req;
    req.url = srv.URL("/hello");
    req.SetHeader("X-Name", "vt");
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->status, "200 OK");
    EXPECT_EQ(r->HeaderValue("content-type"), "text/plain");
    EXPECT_EQ(Body(*r), "hello vt");
  }
  Request post;
  post.method = "POST";
  post.url = srv.URL("/echo");
  post.SetHeader("Content-Type", "application/json");
  post.body = StringBody("{\"a\":1}");
  post.content_length = 7;
  auto r = client->Do(Context(), std::move(post));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 201);
  EXPECT_EQ(Body(*r), "{\"a\":1}");
  EXPECT_EQ(srv.Connections(), 1u);
}

TEST(Transport, ConcurrentCallersGetOneConnectionEach) {
  LocalServer srv;
  auto client = NewClient();
  constexpr int kThreads = 4;
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        Request req;
        req.url = srv.URL("/hello");
        auto r = client->Do(Context(), std::move(req));
        if (!r.ok() || Body(*r) != "hello ") ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(srv.Connections(), static_cast<size_t>(kThreads));
}

TEST(Transport, CancellationEndsAStalledRequestPromptly) {
  LocalServer srv;
  auto client = NewClient();
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  Request req;
  req.url = srv.URL("/stall");
  auto start = Clock::now();
  auto r = client->Do(ctx, std::move(req));
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  // The deadline of the context ends it the same way.
  auto [dctx, dcancel] = Context::WithTimeout(Context(), std::chrono::milliseconds(100));
  Request req2;
  req2.url = srv.URL("/stall");
  auto r2 = client->Do(dctx, std::move(req2));
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), kDeadlineExceeded)) << r2.error().Message();
  EXPECT_TRUE(IsDownstreamError(r2.error()));
  dcancel();
}

TEST(Transport, RefusedConnectionIsADownstreamError) {
  auto client = NewClient();
  Request req;
  req.url = "http://127.0.0.1:1/x?token=s3cret";
  auto r = client->Do(Context(), std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDownstreamError(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("onnection refused"), std::string::npos)
      << r.error().Message();
}

TEST(Transport, LargeBodyStreams) {
  LocalServer srv;
  auto client = NewClient();
  Request req;
  req.url = srv.URL("/big?n=" + std::to_string(8 << 20));
  auto r = client->Do(Context(), std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<char> buf(32 * 1024);
  size_t total = 0;
  for (;;) {
    auto n = r->body->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    total += *n;
  }
  EXPECT_EQ(total, size_t{8} << 20);
}

// Endless or stalled answers end with the client's own time limit.
TEST(Transport, TimeLimitsEndStallsAndEndlessBodies) {
  LocalServer srv;
  TimeoutOptions t;
  t.Timeout = std::chrono::milliseconds(300);
  Options o;
  o.Timeouts = t;
  auto client = NewClient(o);
  Request stall;
  stall.url = srv.URL("/stall");
  auto r = client->Do(Context(), std::move(stall));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTimeoutError(r.error())) << r.error().Message();

  Request endless;
  endless.url = srv.URL("/endless");
  auto e = client->Do(Context(), std::move(endless));
  ASSERT_TRUE(e.ok()) << e.error().Message();
  std::vector<char> buf(64 * 1024);
  Error err;
  for (;;) {
    auto n = e->body->Read(buf);
    if (!n.ok()) {
      err = n.error();
      break;
    }
    ASSERT_NE(*n, 0u);
  }
  EXPECT_TRUE(Is(err, kDeadlineExceeded)) << err.Message();
  // The failed exchanges gave their connections up.
  auto* chain = dynamic_cast<ChainClient*>(client.get());
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(chain->transport()->Stats().active, 0);
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    pki_.Issue("client", "vt-client", "DNS:vt-client");
    pki_.NewCA("other-ca");
  }
  // An HTTPS server; with `client_ca` it requires client certificates;
  // `max_tls12` caps it at TLS 1.2.
  std::unique_ptr<LocalServer> Serve(bool client_ca, bool max_tls12 = false) {
    auto srv = std::make_unique<httplib::SSLServer>(
        pki_.Path("server.crt").c_str(), pki_.Path("server.key").c_str(),
        client_ca ? pki_.Path("ca.crt").c_str() : nullptr);
    if (max_tls12) SSL_CTX_set_max_proto_version(srv->ssl_context(), TLS1_2_VERSION);
    return std::make_unique<LocalServer>(std::move(srv));
  }
  Result<Response> Get(LocalServer& srv, TLSOptions tls) {
    Options o;
    o.TLS = std::move(tls);
    auto c = NewProvider()->New(o);
    if (!c.ok()) return c.error();
    Request req;
    req.url = srv.URL("/hello", "https");
    return (*c)->Do(Context(), std::move(req));
  }
  TempDir dir_;
  TestPKI pki_{dir_};
};

TEST_F(TLSTest, VerificationClientCertificatesAndVersions) {
  auto plain = Serve(false);
  TLSOptions ca{.CACertificate = pki_.Pem("ca.crt")};
  auto ok = Get(*plain, ca);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(Body(*ok), "hello ");

  TLSOptions wrong{.CACertificate = pki_.Pem("other-ca.crt")};
  auto refused = Get(*plain, wrong);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsDownstreamHTTPError(refused.error())) << refused.error().Message();

  TLSOptions skip{.InsecureSkipVerify = true};
  EXPECT_TRUE(Get(*plain, skip).ok());

  // The configured name is checked instead of the URL's host.
  TLSOptions named{.CACertificate = pki_.Pem("ca.crt"), .ServerName = "localhost"};
  EXPECT_TRUE(Get(*plain, named).ok());
  TLSOptions misnamed{.CACertificate = pki_.Pem("ca.crt"), .ServerName = "elsewhere"};
  EXPECT_FALSE(Get(*plain, misnamed).ok());

  auto mtls = Get(*Serve(true), ca);
  EXPECT_FALSE(mtls.ok()) << "a server requiring client certificates accepted none";
  TLSOptions with_cert = ca;
  with_cert.ClientCertificate = pki_.Pem("client.crt");
  with_cert.ClientKey = pki_.Pem("client.key");
  auto srv = Serve(true);
  auto m = Get(*srv, with_cert);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  auto old = Serve(false, /*max_tls12=*/true);
  EXPECT_TRUE(Get(*old, ca).ok());
  TLSOptions tls13 = ca;
  tls13.MinVersion = tls13.MaxVersion = kVersionTLS13;
  EXPECT_FALSE(Get(*old, tls13).ok());
  EXPECT_TRUE(Get(*plain, tls13).ok());
}

TEST_F(TLSTest, BadPemFailsClientConstructionWithoutShowingTheKey) {
  struct Case {
    TLSOptions tls;
    std::string want;
  } cases[] = {
      {{.CACertificate = "not a certificate"}, "failed to parse TLS CA PEM certificate"},
      {{.ClientCertificate = pki_.Pem("client.crt"), .ClientKey = pki_.Pem("server.key")},
       "tls: private key does not match public key"},
      {{.ClientCertificate = "garbage", .ClientKey = pki_.Pem("client.key")},
       "tls: failed to find any PEM data in certificate input"},
      {{.ClientCertificate = pki_.Pem("client.crt"),
        .ClientKey = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n"},
       "tls: failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    Options o;
    o.TLS = c.tls;
    auto r = NewProvider()->New(o);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Message().find("PRIVATE"), std::string::npos);
  }
}

Options OneConnectionPerHost() {
  TimeoutOptions t;
  t.MaxConnsPerHost = 1;
  Options o;
  o.Timeouts = t;
  return o;
}

TEST(Transport, MaxConnsPerHostBoundsTheConnections) {
  LocalServer srv;
  auto client = NewClient(OneConnectionPerHost());
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        Request req;
        req.url = srv.URL("/hello");
        auto r = client->Do(Context(), std::move(req));
        if (r.ok() && Body(*r) == "hello ") ++ok;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(ok.load(), 15);
  EXPECT_EQ(srv.Connections(), 1u);
}

// Callers queued for the one connection a host may have, whose deadlines
// fall on the same instant (some cancelled at that instant too), all leave
// in time with their own errors; the connection is then free again.
TEST(TransportStress, QueuedCallersDeadlinesLandTogether) {
  LocalServer srv;
  auto client = NewClient(OneConnectionPerHost());
  for (int round = 0; round < 10; ++round) {
    auto [hold_ctx, release] = Context::WithCancel(Context());
    std::thread holder([&, c = hold_ctx] {
      Request req;
      req.url = srv.URL("/stall");
      (void)client->Do(c, std::move(req));
    });
    auto* chain = dynamic_cast<ChainClient*>(client.get());
    ASSERT_NE(chain, nullptr);
    for (int i = 0; i < 2000 && chain->transport()->Stats().active == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(chain->transport()->Stats().active, 1);
    const auto deadline = Clock::now() + std::chrono::milliseconds(30);
    std::atomic<int> ended{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i) {
      ts.emplace_back([&, i] {
        auto [ctx, cancel] = Context::WithDeadline(Context(), deadline);
        std::thread canceller;
        if (i % 4 == 0) canceller = vt::testing::CancelAt(deadline, cancel);
        Request req;
        req.url = srv.URL("/hello");
        auto r = client->Do(ctx, std::move(req));
        if (!r.ok() && (Is(r.error(), kDeadlineExceeded) || Is(r.error(), kCanceled))) {
          ++ended;
        } else {
          ADD_FAILURE() << (r.ok() ? std::string("answered") : r.error().Message());
        }
        if (canceller.joinable()) canceller.join();
      });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(ended.load(), 16);
    EXPECT_LT(Clock::now() - deadline, std::chrono::seconds(5));
    release();
    holder.join();
    Request req;
    req.url = srv.URL("/hello");
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(*r), "hello ");
  }
}

// A pooled connection is closed once idle for IdleConnTimeout, without a
// further request to its origin.
TEST(Transport, IdleConnectionsCloseAfterTheIdleTimeout) {
  LocalServer srv;
  TimeoutOptions t;
  t.IdleConnTimeout = std::chrono::seconds(1);
  Options o;
  o.Timeouts = t;
  auto client = NewClient(o);
  auto* chain = dynamic_cast<ChainClient*>(client.get());
  ASSERT_NE(chain, nullptr);
  auto get = [&] {
    Request req;
    req.url = srv.URL("/hello");
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Body(*r), "hello ");
  };
  get();
  EXPECT_EQ(chain->transport()->Stats().idle, 1);
  for (int i = 0; i < 100 && chain->transport()->Stats().idle > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(chain->transport()->Stats().idle, 0);
  get();
  EXPECT_EQ(srv.Connections(), 2u);  // a fresh connection
}

// A peer that closes every connection as soon as the request is in.
TEST(Transport, PeerClosingWithoutAnswerIsADownstreamError) {
  int port = 0;
  int lfd = testing::ListenLoopback(4, &port);
  ASSERT_GE(lfd, 0);
  std::thread peer([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    char buf[1024];
    (void)!read(c, buf, sizeof buf);
    linger lg{1, 0};  // reset, not a clean close
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(c);
  });
  auto client = NewClient();
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto r = client->Do(Context(), std::move(req));
  peer.join();
  close(lfd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDownstreamHTTPError(r.error())) << r.error().Message();
}

}  // namespace
}  // namespace vt::httpclient
