// The client through real proxies: dante (SOCKS5 with username/password)
// behind stunnel (TLS 1.3 with client certificates), and tinyproxy for the
// proxy environment variables.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/error_source.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/proxy/dialer.h"
#include "sdk/httpclient/testing/peers.h"
#include "sdk/httpclient/testing/test_server.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::httpclient {
namespace {

using testing::FreePort;
using testing::LocalServer;
using testing::Process;
using testing::TempDir;
using testing::TestPKI;

constexpr char kSocksUser[] = "vtsockstest";

class CaptureSink final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu_);
    all_ += std::string(record) + "\n";
  }
  std::string all() {
    std::lock_guard<std::mutex> l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

std::string RandomText() {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s.push_back("abcdefghijkmnopqrstuvwxyz23456789"[rd() % 33]);
  return s;
}

std::string ReadBody(Response& r) {
  std::string s;
  EXPECT_FALSE(ReadAll(*r.body, &s));
  return s;
}

// dante authenticates SOCKS users against the system's accounts, so the
// fixture keeps one account without a shell and gives it a fresh password.
class SecureSocksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    if (!getpwnam(kSocksUser)) {
      std::system(
          (std::string("useradd -M -s /usr/sbin/nologin ") + kSocksUser + " >/dev/null 2>&1")
              .c_str());
    }
    password_ = new std::string(RandomText());
    std::string cmd = std::string("echo '") + kSocksUser + ":" + *password_ + "' | chpasswd";
    std::system(cmd.c_str());
  }

  void SetUp() override {
    if (geteuid() != 0 || !getpwnam(kSocksUser))
      GTEST_SKIP() << "needs root to keep the SOCKS test account";
    pki_.Issue("server", "localhost", "DNS:localhost,IP:127.0.0.1");
    pki_.Issue("client", "vt-client", "DNS:vt-client");
    pki_.Issue("proxy", "localhost", "DNS:localhost,IP:127.0.0.1");
    target_ = std::make_unique<LocalServer>(std::make_unique<httplib::SSLServer>(
        pki_.Path("server.crt").c_str(), pki_.Path("server.key").c_str()));

    socks_port_ = FreePort();
    std::ofstream(dir_.File("danted.conf"))
        << "logoutput: " << dir_.File("danted.log") << "\n"
        << "internal: 127.0.0.1 port = " << socks_port_ << "\n"
        << "external: 127.0.0.1\n"
        << "clientmethod: none\nsocksmethod: username\n"
        << "user.privileged: root\nuser.unprivileged: nobody\n"
        << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
        << "socks block { from: 0.0.0.0/0 to: 127.0.0.2/32 }\n"
        << "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
    ASSERT_TRUE(dante_.Start({"/usr/sbin/danted", "-f", dir_.File("danted.conf"), "-N", "1", "-p",
                              dir_.File("danted.pid")},
                             socks_port_))
        << testing::ReadText(dir_.File("danted.log"));

    tls_port_ = FreePort();
    std::ofstream(dir_.File("stunnel.conf"))
        << "foreground = quiet\npid =\noutput = " << dir_.File("stunnel.log") << "\n"
        << "[socks]\naccept = 127.0.0.1:" << tls_port_ << "\nconnect = 127.0.0.1:" << socks_port_
        << "\n"
        << "cert = " << pki_.Path("proxy.crt") << "\nkey = " << pki_.Path("proxy.key") << "\n"
        << "CAfile = " << pki_.Path("ca.crt") << "\nverifyChain = yes\nrequireCert = yes\n"
        << "sslVersionMin = TLSv1.3\n";
    ASSERT_TRUE(stunnel_.Start({"/usr/bin/stunnel4", dir_.File("stunnel.conf")}, tls_port_))
        << testing::ReadText(dir_.File("stunnel.log"));
    old_sink_ = log::SetSink(sink_);
  }
  void TearDown() override {
    if (old_sink_) log::SetSink(old_sink_);
  }

  proxy::Options ProxyOpts(std::string password, int port = 0) {
    proxy::Options p;
    p.Enabled = true;
    p.DatasourceName = "socks ds";
    p.DatasourceType = "vantrel-redshift-datasource";
    p.Auth = proxy::AuthOptions{kSocksUser, std::move(password)};
    p.Timeouts = proxy::TimeoutOptions{std::chrono::seconds(5), std::chrono::seconds(30)};
    proxy::ClientCfg c;
    c.ClientCertVal = pki_.Pem("client.crt");
    c.ClientKeyVal = pki_.Pem("client.key");
    c.RootCAsVals = {pki_.Pem("ca.crt")};
    c.ProxyAddress = "127.0.0.1:" + std::to_string(port ? port : tls_port_);
    c.ServerName = "localhost";
    p.ClientCfg = c;
    return p;
  }
  std::shared_ptr<Client> NewClient(proxy::Options p) {
    Options o;
    o.TLS = TLSOptions{.CACertificate = pki_.Pem("ca.crt")};
    o.ProxyOptions = std::move(p);
    o.Labels = {{"datasource_type", "socks"}};
    auto c = NewProvider()->New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return *c;
  }
  double DialCount(const std::string& code) {
    std::string text = *metrics::Registry::Default().GatherText();
    std::string key =
        "vantrel_secure_socks_requests_duration_count{code=\"" + code +
        "\",datasource=\"socks ds\",datasource_type=\"vantrel-redshift-datasource\"} ";
    size_t at = text.find(key);
    return at == std::string::npos ? 0 : std::stod(text.substr(at + key.size()));
  }

  static std::string* password_;
  TempDir dir_;
  TestPKI pki_{dir_};
  std::unique_ptr<LocalServer> target_;
  Process dante_, stunnel_;
  int socks_port_ = 0, tls_port_ = 0;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> old_sink_;
};
std::string* SecureSocksTest::password_ = nullptr;

TEST_F(SecureSocksTest, RequestsReachTheServerThroughTheProxy) {
  double before = DialCount("0");
  auto client = NewClient(ProxyOpts(*password_));
  for (int i = 0; i < 3; ++i) {
    Request req;
    req.url = target_->URL("/hello", "https");
    req.SetHeader("X-Name", "via socks");
    auto r = client->Do(Context(), std::move(req));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), "hello via socks");
  }
  EXPECT_EQ(target_->Connections(), 1u);  // the tunnel is reused
  EXPECT_EQ(DialCount("0") - before, 1);
}

TEST_F(SecureSocksTest, FailedDialsCarryTheirCodesAndAreDownstream) {
  struct Case {
    std::string name;
    proxy::Options opts;
    std::string url;
    std::string code;
  };
  int closed = FreePort();
  std::vector<Case> cases = {
      {"wrong password", ProxyOpts("wrong-" + *password_), target_->URL("/hello", "https"),
       "socks_unknown_error"},
      {"refused target", ProxyOpts(*password_), "https://127.0.0.1:" + std::to_string(closed) + "/",
       "5"},
      {"ruleset", ProxyOpts(*password_),
       "https://127.0.0.2:" + std::to_string(target_->port()) + "/", "2"},
      {"proxy down", ProxyOpts(*password_, closed), target_->URL("/hello", "https"), "5"},
  };
  for (auto& c : cases) {
    double before = DialCount(c.code);
    auto client = NewClient(c.opts);
    Request req;
    req.url = c.url;
    auto r = client->Do(Context(), std::move(req));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(IsDownstreamError(r.error())) << c.name << ": " << r.error().Message();
    EXPECT_EQ(DialCount(c.code) - before, 1) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r.error().Message().find(*password_), std::string::npos) << c.name;
  }
  EXPECT_EQ(sink_->all().find(*password_), std::string::npos);
}

TEST_F(SecureSocksTest, TLSMaterialIsChecked) {
  auto p = ProxyOpts(*password_);
  p.ClientCfg->RootCAsVals = {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"};
  auto d = proxy::NewSecureSocksProxyContextDialer(p);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "instantiating tls dialer: root ca is invalid");
  p.ClientCfg->RootCAsVals.clear();
  EXPECT_EQ(proxy::NewSecureSocksProxyContextDialer(p).error().Message(),
            "instantiating tls dialer: one or more root ca are required");
  p.ClientCfg.reset();
  EXPECT_EQ(proxy::NewSecureSocksProxyContextDialer(p).error().Message(), "proxy not enabled");

  // A proxy certificate from another authority is refused.
  pki_.NewCA("other-ca");
  auto other = ProxyOpts(*password_);
  other.ClientCfg->RootCAsVals = {pki_.Pem("other-ca.crt")};
  Request req;
  req.url = target_->URL("/hello", "https");
  auto r = NewClient(other)->Do(Context(), std::move(req));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDownstreamError(r.error())) << r.error().Message();
}

// A slow hop in front of stunnel: a small receive window towards the
// dialer, read a few KiB at a time with pauses, so that the dialer's TLS
// writes meet a full socket again and again.
class SlowRelay {
 public:
  explicit SlowRelay(int to_port) : to_port_(to_port) {
    lfd_ = testing::ListenLoopback(8, &port_, /*rcvbuf=*/4096);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~SlowRelay() {
    shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : conns_) t.join();
    close(lfd_);
  }
  int port() const { return port_; }

 private:
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  void Serve(int c) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(to_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      std::vector<char> buf(64 * 1024);
      for (;;) {
        pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
        if (poll(p, 2, 30000) <= 0) break;
        if (p[0].revents) {
          ssize_t n = recv(c, buf.data(), 4096, 0);
          if (n <= 0 || !SendAll(up, buf.data(), static_cast<size_t>(n))) break;
          std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (p[1].revents) {
          ssize_t n = recv(up, buf.data(), buf.size(), 0);
          if (n <= 0 || !SendAll(c, buf.data(), static_cast<size_t>(n))) break;
        }
      }
    }
    close(up);
    close(c);
  }
  int to_port_;
  int lfd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

// An upload far larger than the socket buffers, through a proxy hop that
// takes it slowly: the pump's TLS writes are retried while more of the
// body arrives behind them.
TEST_F(SecureSocksTest, LargeUploadThroughASlowProxy) {
  SlowRelay slow(tls_port_);
  auto client = NewClient(ProxyOpts(*password_, slow.port()));
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  Request req;
  req.method = "POST";
  req.url = target_->URL("/echo", "https");
  req.SetHeader("Content-Type", "application/octet-stream");
  req.content_length = static_cast<int64_t>(body.size());
  req.body = StringBody(body);
  auto r = client->Do(Context(), std::move(req));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 201);
  std::string echoed = ReadBody(*r);
  EXPECT_EQ(echoed.size(), body.size());
  EXPECT_TRUE(echoed == body);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Tunnels left idle past the idle timeout are closed, and their pump
// threads end; a later request opens a fresh tunnel.
TEST_F(SecureSocksTest, IdleTunnelsAndTheirThreadsGoAway) {
  Options o;
  o.TLS = TLSOptions{.CACertificate = pki_.Pem("ca.crt")};
  o.ProxyOptions = ProxyOpts(*password_);
  TimeoutOptions t;
  t.IdleConnTimeout = std::chrono::seconds(1);
  o.Timeouts = t;
  auto made = NewProvider()->New(std::move(o));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto client = *made;
  auto* chain = dynamic_cast<ChainClient*>(client.get());
  ASSERT_NE(chain, nullptr);

  const int before = ThreadCount();
  double dials = DialCount("0");
  constexpr int kCallers = 4;
  std::atomic<int> ready{0}, ok{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      ++ready;
      while (ready.load() < kCallers) std::this_thread::yield();
      Request req;
      req.url = target_->URL("/big?n=1048576", "https");
      auto r = client->Do(Context(), std::move(req));
      if (r.ok() && ReadBody(*r).size() == 1048576) ++ok;
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_EQ(ok.load(), kCallers);
  const int tunnels = static_cast<int>(DialCount("0") - dials);
  ASSERT_GE(tunnels, 1);
  EXPECT_EQ(chain->transport()->Stats().idle, tunnels);
  EXPECT_GE(ThreadCount(), before + tunnels);  // a pump per tunnel

  // Idle for longer than the timeout: connections, tunnels and pumps end.
  // (One reaper thread for the whole process may have started.)
  for (int i = 0; i < 100 && (chain->transport()->Stats().idle > 0 || ThreadCount() > before + 1);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(chain->transport()->Stats().idle, 0);
  EXPECT_LE(ThreadCount(), before + 1);

  Request again;
  again.url = target_->URL("/hello", "https");
  auto r = client->Do(Context(), std::move(again));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(DialCount("0") - dials, tunnels + 1);
}

// Each root CA value must be a PEM block of certificates: text with no PEM
// block at all is invalid, a certificate block that adds nothing fails to
// append.
TEST(SecureSocksRootCAs, InvalidOrNotAppended) {
  struct Case {
    std::string pem, want;
  } cases[] = {
      {"not a certificate", "root ca is invalid"},
      {"", "root ca is invalid"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "root ca is invalid"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "failed to append CA certificate to pool"},
  };
  for (const Case& c : cases) {
    proxy::Options p;
    p.Enabled = true;
    p.ClientCfg = proxy::ClientCfg{};
    p.ClientCfg->RootCAsVals = {c.pem};
    p.ClientCfg->ProxyAddress = "127.0.0.1:1";
    auto d = proxy::NewSecureSocksProxyContextDialer(p);
    ASSERT_FALSE(d.ok()) << c.pem;
    EXPECT_EQ(d.error().Message(), "instantiating tls dialer: " + c.want) << c.pem;
  }
}

TEST(DialOutcomeCode, Table) {
  struct {
    Error err;
    std::string code;
  } cases[] = {
      {nullptr, "0"},
      {NetError("socks connect tcp", "p->t", Error::New("general SOCKS server failure")), "1"},
      {NetError("socks connect tcp", "p->t", Error::New("TTL expired")), "6"},
      {NetError("socks connect tcp", "p->t", Error::New("unknown code: 42")), "42"},
      {NetError("read tcp", "p", kEOF), "eof_error"},
      {NetError("dial tcp", "p", kIODeadline, true), "io_timeout_error"},
      {NetError("dial tcp", "p", kCanceled), "context_canceled_error"},
      {NetError("socks connect tcp", "p->t", Error::New("username/password authentication failed")),
       "socks_unknown_error"},
      {Error::New("tls: handshake failure"), "dial_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy::DialOutcomeCode(c.err), c.code) << c.err.Message();
}

// The standard proxy variables of the process route plain HTTP through
// tinyproxy, which marks what it forwards with a Via header.
TEST(EnvironmentProxy, HttpProxyAndNoProxy) {
  TempDir dir;
  LocalServer target;
  int port = FreePort();
  std::ofstream(dir.File("tinyproxy.conf"))
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\n"
      << "Allow 127.0.0.1\nLogLevel Error\nMaxClients 10\nLogFile \"" << dir.File("tinyproxy.log")
      << "\"\n"
      << "PidFile \"" << dir.File("tinyproxy.pid") << "\"\n";
  Process tinyproxy;
  ASSERT_TRUE(
      tinyproxy.Start({"/usr/bin/tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, port));

  auto get = [&]() {
    auto c = NewProvider()->New();
    EXPECT_TRUE(c.ok());
    Request req;
    req.url = target.URL("/headers");
    auto r = (*c)->Do(Context(), std::move(req));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? ReadBody(*r) : "";
  };
  setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  std::string via_proxy = get();
  setenv("NO_PROXY", "127.0.0.1", 1);
  std::string direct = get();
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");
  EXPECT_NE(via_proxy.find("tinyproxy"), std::string::npos) << via_proxy;
  EXPECT_EQ(direct.find("tinyproxy"), std::string::npos) << direct;
}

}  // namespace
}  // namespace vt::httpclient
