// Feeds arbitrary bytes to a multiplexer session, as a peer on the socket
// would. Whatever arrives, the session must end cleanly when the peer hangs
// up (no crash, no hang, no stuck thread holding the connection open), and
// the server must go on serving the next session.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/syscall.h"
#include "sdk/transport/grpcplugin/mux.h"

namespace {

using vt::grpcplugin::DialUnix;
using vt::grpcplugin::ListenUnix;
using vt::grpcplugin::MuxServer;
using vt::grpcplugin::SendAll;
namespace mux = vt::grpcplugin::mux;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// libFuzzer's timers interrupt blocking calls with signals; this retries.
ssize_t ReadSome(int fd, char* buf, size_t n) {
  return vt::RetryOnEintr([&] { return ::read(fd, buf, n); });
}

// Each stream is joined to one end of a socket pair whose other end echoes
// on its own thread.
vt::Result<int> EchoPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Fail("socketpair");
  std::thread([fd = sv[1]] {
    char buf[4096];
    for (ssize_t n; (n = ReadSome(fd, buf, sizeof(buf))) > 0;) {
      if (!SendAll(fd, buf, static_cast<size_t>(n))) break;
    }
    ::close(fd);
  }).detach();
  return sv[0];
}

// A server of its own for each input: closing it waits for every thread
// it started, so nothing of one input is still running (and holding
// memory) when the next input's leak check looks.
struct Fixture {
  std::string dir, path;
  std::unique_ptr<MuxServer> server;
  Fixture() {
    char tmpl[] = "/tmp/vt-mux-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
    dir = tmpl;
    path = dir + "/mux";
    auto listener = ListenUnix(path);
    if (!listener.ok()) Fail("listen");
    auto started = MuxServer::Start(*listener, EchoPair);
    if (!started.ok()) Fail("start");
    server = std::move(*started);
  }
  ~Fixture() {
    server->Close();
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
  }
};

// Waits until `fd` is readable; false after 5 s.
bool WaitReadable(int fd) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc == 1) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads until the server closes the connection; false after 5 s of silence.
bool DrainToEnd(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd)) return false;
    ssize_t n = ReadSome(fd, buf, sizeof(buf));
    if (n <= 0) return true;
    if (out != nullptr) out->append(buf, static_cast<size_t>(n));
  }
}

// A fresh session: open a stream, send bytes, half-close; the echo and the
// FIN must come back.
void CheckStillServing(const std::string& path) {
  auto fd = DialUnix(path);
  if (!fd.ok()) Fail("the server stopped accepting");
  std::string frames;
  auto put = [&frames](mux::Header h, const std::string& payload) {
    uint8_t head[mux::kHeaderSize];
    h.length = h.type == mux::kData ? static_cast<uint32_t>(payload.size()) : h.length;
    mux::EncodeHeader(h, head);
    frames.append(reinterpret_cast<char*>(head), sizeof(head));
    frames += payload;
  };
  put({.type = mux::kData, .flags = mux::kSyn, .stream_id = 1}, "still here");
  put({.type = mux::kData, .flags = mux::kFin, .stream_id = 1}, "");
  if (!SendAll(*fd, frames.data(), frames.size())) Fail("cannot write to a fresh session");
  std::string got;
  bool fin = false, echoed = false;
  while (!fin) {
    if (!WaitReadable(*fd)) Fail("a fresh session does not answer");
    char buf[4096];
    ssize_t n = ReadSome(*fd, buf, sizeof(buf));
    if (n <= 0) Fail("a fresh session was closed");
    got.append(buf, static_cast<size_t>(n));
    // Frames from the server: ACK, data, FIN (any credit frames between).
    size_t off = 0;
    while (got.size() - off >= mux::kHeaderSize) {
      mux::Header h = mux::DecodeHeader(reinterpret_cast<const uint8_t*>(got.data() + off));
      size_t len = h.type == mux::kData ? h.length : 0;
      if (got.size() - off < mux::kHeaderSize + len) break;
      if (h.type == mux::kData && got.compare(off + mux::kHeaderSize, len, "still here") == 0) {
        echoed = true;
      }
      if ((h.flags & mux::kFin) != 0) fin = true;
      off += mux::kHeaderSize + len;
    }
    got.erase(0, off);
  }
  if (!echoed) Fail("a fresh session did not echo");
  ::close(*fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fixture = std::make_unique<Fixture>();
  auto fd = DialUnix(fixture->path);
  if (!fd.ok()) Fail("the server stopped accepting");
  std::string ignored;
  std::thread reader([&] {
    if (!DrainToEnd(*fd, &ignored)) Fail("the session did not end after the peer hung up");
  });
  // The server may hang up before taking everything.
  (void)SendAll(*fd, reinterpret_cast<const char*>(data), size);
  ::shutdown(*fd, SHUT_WR);
  reader.join();
  ::close(*fd);
  CheckStillServing(fixture->path);
  return 0;
}
