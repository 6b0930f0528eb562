#include "sdk/transport/grpcplugin/serve.h"

#include <grp.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "core/format.h"
#include "core/process_exit.h"
#include "core/syscall.h"
#include "sdk/log/log.h"
#include "sdk/transport/grpcplugin/handshake.h"
#include "sdk/transport/grpcplugin/housekeeping.h"
#include "sdk/transport/grpcplugin/mux.h"
#include "sdk/transport/grpcplugin/stdio.h"
#include "sdk/transport/grpcplugin/tls.h"

namespace vt::grpcplugin {
namespace {

std::string Env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

// A fresh path for the socket: a temporary file name starting with "plugin"
// in `dir`, created and removed again.
Result<std::string> SocketPath(std::string dir) {
  if (dir.empty()) dir = std::filesystem::temp_directory_path().string();
  std::string tmpl = dir + "/pluginXXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Errorf("%s", std::string(std::strerror(errno)));
  ::close(fd);
  ::unlink(tmpl.c_str());
  return tmpl;
}

Result<gid_t> LookupGroup(const std::string& group) {
  gid_t gid = 0;
  auto [p, ec] = std::from_chars(group.data(), group.data() + group.size(), gid);
  if (ec == std::errc() && p == group.data() + group.size()) return gid;
  struct group grp, *result = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(group.c_str(), &grp, buf.data(), buf.size(), &result);
  if (rc != 0 || result == nullptr) {
    Error cause = Error::New(rc != 0 ? std::strerror(rc) : "group: unknown group " + group);
    return Errorf("failed to find gid from %q: %w", group, cause);
  }
  return result->gr_gid;
}

// Gives the socket to `group` with mode 0660.
Error ShareSocketWithGroup(const std::string& path, const std::string& group) {
  VT_ASSIGN_OR_RETURN(gid_t gid, LookupGroup(group));
  int rc = RetryOnEintr([&] { return ::chown(path.c_str(), static_cast<uid_t>(-1), gid); });
  if (rc != 0) return Errorf("chown %s: %s", path, std::string(std::strerror(errno)));
  if (::chmod(path.c_str(), 0660) != 0) {
    return Errorf("chmod %s: %s", path, std::string(std::strerror(errno)));
  }
  return nullptr;
}

// Logs and ignores SIGINT for the life of the process: the host stops the
// plugin through the controller or by killing it.
void IgnoreInterrupts(const log::Logger& logger) {
  std::thread([logger] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    int64_t count = 0;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ++count;
      logger.Trace("plugin received interrupt signal, ignoring", {"count", count});
    }
  }).detach();
}

// Waits for a stop request from the controller.
class StopSignal {
 public:
  void Request() {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return stop_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace

bool StopServer(std::unique_ptr<grpc::Server> server, std::chrono::milliseconds grace,
                std::chrono::milliseconds bound) {
  struct Stopping {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto state = std::make_shared<Stopping>();
  grpc::Server* raw = server.get();
  std::thread stopper([raw, grace, state] {
    raw->Shutdown(std::chrono::system_clock::now() + grace);
    raw->Wait();
    std::lock_guard<std::mutex> l(state->mu);
    state->done = true;
    state->cv.notify_all();
  });
  bool stopped;
  {
    std::unique_lock<std::mutex> l(state->mu);
    stopped = state->cv.wait_for(l, grace + bound, [&] { return state->done; });
  }
  if (stopped) {
    stopper.join();
    return true;
  }
  // Left behind on purpose: destroying the server would wait for the very
  // handlers that do not return. Kept reachable for leak checkers.
  static auto* abandoned = new std::vector<std::unique_ptr<grpc::Server>>();
  static std::mutex abandoned_mu;
  {
    std::lock_guard<std::mutex> l(abandoned_mu);
    abandoned->push_back(std::move(server));
  }
  stopper.detach();
  return false;
}

Error Serve(const ServeConfig& config) {
  log::Logger logger = log::Default().WithLevel(log::Level::kTrace);
  logger.Debug("Serving plugin", {"plugins", config.plugin_names});

  CheckCookieOrExit();

  std::vector<std::string> invalid;
  int version = NegotiateVersion(Env(kEnvProtocolVersions), {kProtocolVersion}, &invalid);
  for (const std::string& v : invalid) {
    std::fprintf(stderr, "%s\n", Sprintf("server sent invalid plugin version %q", v).c_str());
  }

  // SIGINT is blocked from the start of the process (every thread inherits
  // the mask); blocked again here for an entry that did not, before gRPC
  // starts its threads, so that only the ignorer takes it.
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Result<std::string> path = SocketPath(Env(kEnvUnixSocketDir));
  if (!path.ok()) {
    logger.Error("plugin init error", {"error", path.error()});
    return nullptr;
  }

  // With multiplexing the announced socket belongs to the multiplexer, and
  // the gRPC server listens on a socket in a private directory; every
  // stream the host opens becomes one connection to it.
  // The only protocol served is gRPC, the one the multiplexer carries.
  const std::string multiplex_env = Env(kEnvMultiplexGRPC);
  const bool multiplex = ParseBoolEnv(multiplex_env);
  std::string grpc_dir, grpc_path = *path;
  if (multiplex) {
    std::string tmpl = path->substr(0, path->rfind('/') + 1) + "pluginXXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      logger.Error("plugin init error",
                   {"error", Errorf("mkdtemp: %s", std::string(std::strerror(errno)))});
      return nullptr;
    }
    grpc_dir = tmpl;
    grpc_path = grpc_dir + "/grpc";
  }
  auto remove_sockets = [&] {
    ::unlink(path->c_str());
    if (!grpc_dir.empty()) {
      ::unlink(grpc_path.c_str());
      ::rmdir(grpc_dir.c_str());
    }
  };

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  std::string server_cert;
  if (std::string client_cert = Env(kEnvClientCert); !client_cert.empty()) {
    logger.Debug("configuring server automatic mTLS");
    const bool parsed = ParsesAsCertificates(client_cert);
    if (!parsed) {
      logger.Error("client cert provided but failed to parse", {"cert", client_cert});
    }
    Result<GeneratedCert> cert = GenerateCert();
    if (!cert.ok()) {
      logger.Error("failed to generate server certificate", {"error", cert.error()});
      ExitProcess(1);
    }
    // Serving goes on with a client certificate that does not parse, but
    // trusting no client: our own fresh certificate is then the only trusted
    // one, and no client holds its key. (Empty roots would mean the
    // system's public authorities.)
    creds = MutualTLSServerCredentials(*cert, parsed ? client_cert : cert->cert_pem);
    server_cert = Base64Encode(cert->cert_der, /*pad=*/false);
  }

  Result<std::shared_ptr<StdioRedirector>> stdio = StdioRedirector::Create();
  if (!stdio.ok()) {
    std::fprintf(stderr, "Error preparing plugin: %s\n", stdio.error().Message().c_str());
    ExitProcess(1);
  }

  StopSignal stop;
  ControllerService controller([&stop] { stop.Request(); });
  BrokerService broker;

  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + grpc_path, creds);
  builder.RegisterService(&broker);
  builder.RegisterService(&controller);
  builder.RegisterService(stdio->get());
  if (config.configure) config.configure(builder);

  // The socket is created owner-only; it is opened to a group only on
  // request.
  mode_t old_mask = ::umask(0077);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  std::unique_ptr<MuxServer> muxer;
  Error mux_err;
  if (server && multiplex) {
    if (Result<int> listener = ListenUnix(*path); !listener.ok()) {
      mux_err = listener.error();
    } else if (Result<std::unique_ptr<MuxServer>> started =
                   MuxServer::Start(*listener, [grpc_path] { return DialUnix(grpc_path); });
               !started.ok()) {
      mux_err = started.error();
    } else {
      muxer = std::move(*started);
    }
  }
  ::umask(old_mask);
  if (!server || mux_err) {
    Error err =
        !server ? Errorf("listen unix %s: failed to start the gRPC server", grpc_path) : mux_err;
    logger.Error("plugin init error", {"error", err});
    if (server) server->Shutdown(std::chrono::system_clock::now());
    remove_sockets();
    return nullptr;
  }
  if (std::string group = Env(kEnvUnixSocketGroup); !group.empty()) {
    if (Error err = ShareSocketWithGroup(*path, group)) {
      logger.Error("plugin init error", {"error", err});
      if (muxer) muxer->Close();
      server->Shutdown(std::chrono::system_clock::now());
      remove_sockets();
      return nullptr;
    }
  }
  server->GetHealthCheckService()->SetServingStatus("", true);
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  logger.Debug("plugin address", {"network", "unix", "address", *path});

  HandshakeLine line;
  line.app_protocol_version = version;
  line.network = "unix";
  line.address = *path;
  line.server_cert = server_cert;
  line.multiplex_suffix = !multiplex_env.empty();
  std::string text = FormatHandshakeLine(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);

  (*stdio)->Redirect();
  IgnoreInterrupts(logger);

  stop.Wait();
  // Practically at once: pending calls are cancelled rather than drained.
  // The short grace only lets the answer to the controller's own Shutdown
  // call go out, so that the host sees it succeed instead of a reset. A
  // handler that ignores its cancellation is not waited for beyond a
  // second: the host gives a plugin about two seconds to exit.
  if (!StopServer(std::move(server), std::chrono::milliseconds(100), std::chrono::seconds(1))) {
    logger.Warn("plugin server stopped with handlers still running");
    // Those handlers still use the services: keep them for the rest of
    // the process.
    static auto* kept = new std::vector<std::function<void(grpc::ServerBuilder&)>>();
    kept->push_back(config.configure);
  }
  if (muxer) muxer->Close();
  remove_sockets();
  logger.Debug("Plugin server exited");
  return nullptr;
}

}  // namespace vt::grpcplugin
