/*
 * Launches a plugin as a child process, learns from one line on its standard output where it
 * listens, and hands out gRPC channels to it. Start forks and execs, parses the handshake and
 * stores the certificates or multiplexing session that NewChannel later reads. StreamStdio and
 * RequestShutdown open channels of their own through NewChannel. For an orderly end
 * RequestShutdown comes before WaitExit; the destructor kills and reaps a child that is still
 * unreaped.
 */
#include "tools/hostsim/plugin_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/encoding.h"
#include "core/format.h"
#include "core/text.h"
#include "sdk/genproto/pluginv2/plugin.grpc.pb.h"
#include "sdk/transport/grpcplugin/tls.h"

namespace vt::hostsim {

Result<Handshake> ParseHandshake(const std::string& line) {
  std::vector<std::string> f = Split(line, "|");
  // Six fields are required and the seventh is optional: "1|2|unix|/tmp/p|grpc|CERT|true" gives
  // seven and sets multiplex.
  if (f.size() < 6) return Errorf("bad handshake line %q", line);
  Handshake h;
  // atoi yields 0 for text that is not a number, so a garbled core version fails the check for 1
  // below.
  h.core_version = std::atoi(f[0].c_str());
  h.app_version = std::atoi(f[1].c_str());
  h.network = f[2];
  h.address = f[3];
  h.protocol = f[4];
  h.server_cert = f[5];
  h.multiplex = f.size() > 6 && f[6] == "true";
  if (h.core_version != 1 || h.protocol != "grpc") return Errorf("unsupported plugin: %q", line);
  return h;
}

Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const std::string& path, bool tls,
                                                            bool multiplex) {
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  p->tls_ = tls;
  if (tls) {
    VT_ASSIGN_OR_RETURN(grpcplugin::GeneratedCert cert, grpcplugin::GenerateCert());
    p->client_cert_pem_ = cert.cert_pem;
    p->client_key_pem_ = cert.key_pem;
  }
  int out[2];
  if (::pipe(out) != 0) return Error::New("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Error::New("fork failed");
  if (pid == 0) {
    // A host's child starts with the default signal state; a test runner
    // or shell may have blocked or ignored SIGINT in this process.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("vantrel_plugin_type", "datasource", 1);
    ::setenv("PLUGIN_PROTOCOL_VERSIONS", "2", 1);
    // Set after the fork, so these variables reach the plugin through execl while the parent's
    // environment stays unchanged.
    if (tls) ::setenv("PLUGIN_CLIENT_CERT", p->client_cert_pem_.c_str(), 1);
    if (multiplex) ::setenv("PLUGIN_MULTIPLEX_GRPC", "true", 1);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    // _Exit skips the exit handlers and stdio buffers that the child copied from the parent.
    std::_Exit(127);
  }
  ::close(out[1]);
  // From here on, an early error return destroys `p`, and its destructor kills and reaps the
  // child.
  p->pid_ = pid;
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // The time left is recomputed on each pass, so output arriving in small pieces cannot extend
    // the 30 s: after 12 s, poll waits at most 18000 ms.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd pfd{out[0], POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, left) <= 0) {
      ::close(out[0]);
      return Error::New("no handshake line from the plugin within 30s");
    }
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // End of file shows up only when no write end is open, which is why the parent closed its own
    // copy after the fork.
    if (n <= 0) {
      ::close(out[0]);
      return Error::New("the plugin exited before its handshake line");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);  // the plugin writes nothing more to its standard output
  line = line.substr(0, line.find('\n'));
  VT_ASSIGN_OR_RETURN(p->handshake_, ParseHandshake(line));
  if (tls) {
    if (p->handshake_.server_cert.empty()) return Error::New("the plugin sent no certificate");
    // The handshake carries the certificate as base64 of DER, while gRPC's root certificate option
    // takes PEM.
    VT_ASSIGN_OR_RETURN(std::string der, Base64Decode(p->handshake_.server_cert));
    p->server_cert_pem_ = grpcplugin::DerToPem(der);
  }
  if (multiplex) {
    if (!p->handshake_.multiplex) return Error::New("the plugin did not offer multiplexing");
    if (p->handshake_.network != "unix") return Error::New("multiplexing needs a unix socket");
    VT_ASSIGN_OR_RETURN(int conn, grpcplugin::DialUnix(p->handshake_.address));
    VT_ASSIGN_OR_RETURN(p->mux_, grpcplugin::MuxClient::Start(conn));
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/vt-hostsim-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return Error::New("mkdtemp failed");
    // Recorded before the next steps can fail, so that the destructor removes the directory in
    // those cases too.
    p->mux_dir_ = tmpl;
    VT_ASSIGN_OR_RETURN(int listener, grpcplugin::ListenUnix(p->mux_dir_ + "/mux"));
    VT_RETURN_IF_ERROR(p->mux_->Forward(listener));
  }
  return p;
}

std::shared_ptr<grpc::Channel> PluginProcess::NewChannel() const {
  std::string target =
      handshake_.network == "unix" ? "unix:" + handshake_.address : handshake_.address;
  // Each connection to the forwarding socket is one stream of the session.
  if (mux_) target = "unix:" + mux_dir_ + "/mux";
  grpc::ChannelArguments args;
  // -1 lifts gRPC's message size limit.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  // Separate channels must not share one connection (benchmark clients).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (tls_) {
    grpc::SslCredentialsOptions o;
    // The plugin's own certificate is the only root accepted, and the key pair from Start
    // identifies this side. The name is checked against "localhost" because a socket path is no
    // host name.
    o.pem_root_certs = server_cert_pem_;
    o.pem_private_key = client_key_pem_;
    o.pem_cert_chain = client_cert_pem_;
    creds = grpc::SslCredentials(o);
    args.SetSslTargetNameOverride("localhost");
  }
  return grpc::CreateCustomChannel(target, creds, args);
}

// Must not be called again while the stream thread is joinable: assigning over a joinable
// std::thread terminates the program.
void PluginProcess::StreamStdio(std::function<void(std::string_view)> sink) {
  stdio_channel_ = NewChannel();
  stdio_ctx_ = std::make_unique<grpc::ClientContext>();
  stdio_thread_ = std::thread([this, sink = std::move(sink)] {
    auto stub = plugin::GRPCStdio::NewStub(stdio_channel_);
    plugin::Empty req;
    auto reader = stub->StreamStdio(stdio_ctx_.get(), req);
    plugin::StdioData msg;
    // Read blocks until a chunk arrives and returns false once the stream ends or its context is
    // cancelled.
    while (reader->Read(&msg)) {
      if (sink) {
        sink(msg.data());
        continue;
      }
      std::fprintf(stderr, "[plugin %s] %s",
                   msg.channel() == plugin::StdioData::STDOUT ? "out" : "err", msg.data().c_str());
    }
    reader->Finish();
  });
}

int PluginProcess::Shutdown() {
  RequestShutdown();
  return WaitExit();
}

void PluginProcess::RequestShutdown() {
  if (pid_ < 0) return;
  {
    auto stub = plugin::GRPCController::NewStub(NewChannel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    plugin::Empty req, resp;
    stub->Shutdown(&ctx, req, &resp);
  }
  // Cancelling first unblocks the thread's Read; otherwise the join could wait for as long as the
  // plugin keeps the stream open.
  if (stdio_ctx_) stdio_ctx_->TryCancel();
  if (stdio_thread_.joinable()) stdio_thread_.join();
}

int PluginProcess::WaitExit() {
  if (pid_ < 0) return -1;
  int status = 0;
  // 100 polls 50 ms apart make up the 5 s grace period.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Clearing the ID once the child is reaped keeps later calls and the destructor from
      // signalling a process that has since been given the same number.
      pid_ = -1;
      wait_status_ = status;
      // A plugin that exits with 3 gives 3; one ended by SIGTERM gives -1, and the signal can be
      // read from wait_status_.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::usleep(50000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  wait_status_ = status;
  return -1;
}

PluginProcess::~PluginProcess() {
  if (stdio_ctx_) stdio_ctx_->TryCancel();
  if (stdio_thread_.joinable()) stdio_thread_.join();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (mux_) mux_->Close();
  // The socket file goes first, since rmdir removes only empty directories.
  if (!mux_dir_.empty()) {
    ::unlink((mux_dir_ + "/mux").c_str());
    ::rmdir(mux_dir_.c_str());
  }
}

}  // namespace vt::hostsim
