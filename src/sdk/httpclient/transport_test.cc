#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "core/error_source.h"
#include "sdk/httpclient/provider.h"

namespace vt::httpclient {
namespace {

// A local HTTP server that records the client ports it saw (one per
// connection).
class LocalServer {
 public:
  LocalServer() {
    srv_.Get("/hello", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_content("hello " + r.get_header_value("X-Name"), "text/plain");
    });
    srv_.Post("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.status = 201;
      w.set_content(r.body, r.get_header_value("Content-Type"));
    });
    srv_.Get("/stall", [this](const httplib::Request& r, httplib::Response&) {
      Seen(r);
      std::unique_lock<std::mutex> l(stall_mu_);
      stall_cv_.wait_for(l, std::chrono::seconds(10), [this] { return released_; });
    });
    srv_.Get("/big", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      size_t total = std::stoul(r.get_param_value("n"));
      w.set_content_provider(total, "application/octet-stream",
                             [total](size_t off, size_t len, httplib::DataSink& sink) {
                               static const std::string chunk(64 * 1024, 'x');
                               size_t n = std::min({len, chunk.size(), total - off});
                               return sink.write(chunk.data(), n);
                             });
    });
    srv_.set_keep_alive_max_count(100000);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    {
      std::lock_guard<std::mutex> l(stall_mu_);
      released_ = true;
    }
    stall_cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  size_t Connections() {
    std::lock_guard<std::mutex> l(mu_);
    return ports_.size();
  }

 private:
  void Seen(const httplib::Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    ports_.insert(r.remote_port);
  }
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> ports_;
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool released_ = false;
};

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
  EXPECT_NE(r.error().Message().find("onnection refused"), std::string::npos) << r.error().Message();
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

}  // namespace
}  // namespace vt::httpclient
