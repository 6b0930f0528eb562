// Test peers of the HTTP client: a local HTTP(S) server and certificates
// made by the openssl command line tool.
#ifndef VT_SDK_HTTPCLIENT_TESTING_TEST_SERVER_H_
#define VT_SDK_HTTPCLIENT_TESTING_TEST_SERVER_H_

#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vt::httpclient::testing {

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A scratch directory removed at destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vt-http-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A CA and certificates signed by it (EC P-256), written by openssl:
// <name>.crt and <name>.key in the directory.
class TestPKI {
 public:
  explicit TestPKI(const TempDir& dir) : dir_(dir) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
        "/CN=vt-test-ca "
        "-keyout " +
        dir_.File("ca.key") + " -out " + dir_.File("ca.crt"));
  }
  // A certificate for `cn` with the given subjectAltName ("DNS:localhost,IP:127.0.0.1").
  void Issue(const std::string& name, const std::string& cn, const std::string& san,
             const std::string& ca = "ca") {
    std::string ext = dir_.File(name + ".ext");
    std::ofstream(ext) << "subjectAltName=" << san << "\n";
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + cn +
        " -keyout " + dir_.File(name + ".key") + " -out " + dir_.File(name + ".csr"));
    Run("openssl x509 -req -days 2 -in " + dir_.File(name + ".csr") + " -CA " +
        dir_.File(ca + ".crt") + " -CAkey " + dir_.File(ca + ".key") +
        " -CAcreateserial -extfile " + ext + " -out " + dir_.File(name + ".crt"));
  }
  // Another self-signed CA.
  void NewCA(const std::string& name) {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" +
        name + " -keyout " + dir_.File(name + ".key") + " -out " + dir_.File(name + ".crt"));
  }
  std::string Path(const std::string& file) const { return dir_.File(file); }
  std::string Pem(const std::string& file) const { return ReadText(dir_.File(file)); }

 private:
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
  }
  const TempDir& dir_;
};

// A local server on 127.0.0.1 with a few fixed routes. It records the
// client ports it saw, one per connection.
class LocalServer {
 public:
  LocalServer() : srv_(std::make_unique<httplib::Server>()) { Start(); }
  explicit LocalServer(std::unique_ptr<httplib::Server> srv) : srv_(std::move(srv)) { Start(); }
  ~LocalServer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string URL(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Forgets the connections seen so far.
  void ResetConnections() {
    std::lock_guard<std::mutex> l(mu_);
    ports_.clear();
  }
  size_t Connections() {
    std::lock_guard<std::mutex> l(mu_);
    return ports_.size();
  }
  httplib::Server& server() { return *srv_; }

 private:
  void Start() {
    auto& s = *srv_;
    s.set_keep_alive_max_count(1 << 30);
    s.set_tcp_nodelay(true);
    // Idle keep-alive connections hold a worker each.
    s.new_task_queue = [] { return new httplib::ThreadPool(64); };
    s.set_keep_alive_timeout(60);
    s.Get("/hello", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_content("hello " + r.get_header_value("X-Name"), "text/plain");
    });
    s.Get("/headers", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      std::string out;
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\n";
      w.set_content(out, "text/plain");
    });
    s.Post("/echo", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.status = 201;
      w.set_content(r.body, r.get_header_value("Content-Type"));
    });
    s.Get("/bytes", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_content(r.get_param_value("v"),
                    r.has_param("ct") ? r.get_param_value("ct") : "application/octet-stream");
    });
    s.Get("/stall", [this](const httplib::Request& r, httplib::Response&) {
      Seen(r);
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait_for(l, std::chrono::seconds(20), [this] { return released_; });
    });
    s.Get("/endless", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      w.set_chunked_content_provider("application/octet-stream",
                                     [this](size_t, httplib::DataSink& sink) {
                                       static const std::string chunk(16 * 1024, 'e');
                                       {
                                         std::lock_guard<std::mutex> l(mu_);
                                         if (released_) return false;
                                       }
                                       return sink.write(chunk.data(), chunk.size());
                                     });
    });
    s.Get("/big", [this](const httplib::Request& r, httplib::Response& w) {
      Seen(r);
      size_t total = std::stoul(r.get_param_value("n"));
      w.set_content_provider(total, "application/octet-stream",
                             [total](size_t off, size_t len, httplib::DataSink& sink) {
                               static const std::string chunk(256 * 1024, 'x');
                               size_t n = std::min({len, chunk.size(), total - off});
                               return sink.write(chunk.data(), n);
                             });
    });
    port_ = s.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Seen(const httplib::Request& r) {
    std::lock_guard<std::mutex> l(mu_);
    ports_.insert(r.remote_port);
  }
  std::unique_ptr<httplib::Server> srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> ports_;
  bool released_ = false;
};

}  // namespace vt::httpclient::testing

#endif  // VT_SDK_HTTPCLIENT_TESTING_TEST_SERVER_H_
