// Feeds arbitrary bytes to a multiplexer session, as a peer on the socket
// would. Whatever arrives, the session must end cleanly when the peer hangs
// up (no crash, no hang, no stuck thread holding the connection open), and
// the server must go on serving the next session.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "sdk/backend/grpcplugin/mux.h"

namespace {

using vt::grpcplugin::DialUnix;
using vt::grpcplugin::ListenUnix;
using vt::grpcplugin::MuxServer;
namespace mux = vt::grpcplugin::mux;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Each stream is joined to one end of a socket pair whose other end echoes
// on its own thread.
vt::Result<int> EchoPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Fail("socketpair");
  std::thread([fd = sv[1]] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) {
      if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  }).detach();
  return sv[0];
}

struct Fixture {
  std::string path;
  std::unique_ptr<MuxServer> server;
  Fixture() {
    char dir[] = "/tmp/vt-mux-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) Fail("mkdtemp");
    path = std::string(dir) + "/mux";
    auto listener = ListenUnix(path);
    if (!listener.ok()) Fail("listen");
    auto started = MuxServer::Start(*listener, EchoPair);
    if (!started.ok()) Fail("start");
    server = std::move(*started);
  }
};

// Reads until the server closes the connection; false after 5 s of silence.
bool DrainToEnd(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return false;
    ssize_t n = ::read(fd, buf, sizeof(buf));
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
  if (::send(*fd, frames.data(), frames.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frames.size())) {
    Fail("cannot write to a fresh session");
  }
  std::string got;
  bool fin = false, echoed = false;
  while (!fin) {
    pollfd p{*fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) Fail("a fresh session does not answer");
    char buf[4096];
    ssize_t n = ::read(*fd, buf, sizeof(buf));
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
  static Fixture* fixture = new Fixture();
  auto fd = DialUnix(fixture->path);
  if (!fd.ok()) Fail("the server stopped accepting");
  std::string ignored;
  std::thread reader([&] {
    if (!DrainToEnd(*fd, &ignored)) Fail("the session did not end after the peer hung up");
  });
  (void)::send(*fd, data, size, MSG_NOSIGNAL);  // the server may hang up first
  ::shutdown(*fd, SHUT_WR);
  reader.join();
  ::close(*fd);
  CheckStillServing(fixture->path);
  return 0;
}
