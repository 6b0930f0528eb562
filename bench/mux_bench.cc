// The stream multiplexer between our connecting side and our server, with
// an echo behind every stream, against the same echo over a plain
// socket pair: round trips of small messages and throughput of large
// ones. Both sides copy through their own threads, so the multiplexed
// figures carry two multiplexers' costs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "sdk/transport/grpcplugin/mux.h"

namespace vt::grpcplugin {
namespace {

// A socket pair whose far end echoes on its own thread; returns the near end.
Result<int> EchoPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread([fd = sv[1]] {
    std::string buf(256 * 1024, '\0');
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      if (::send(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  }).detach();
  return sv[0];
}

struct Muxed {
  std::string dir;
  std::unique_ptr<MuxServer> server;
  std::unique_ptr<MuxClient> client;
  Muxed() {
    char tmpl[] = "/tmp/vt-mux-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    server = std::move(*MuxServer::Start(*ListenUnix(dir + "/mux"), EchoPair));
    client = std::move(*MuxClient::Start(*DialUnix(dir + "/mux")));
  }
  ~Muxed() {
    client->Close();
    server->Close();
    std::filesystem::remove_all(dir);
  }
};

// Sends `size` bytes and reads them back, `state` times.
void Echo(benchmark::State& state, int fd) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string out(size, 'x'), in(size, '\0');
  auto send_all = [&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fd, out.data() + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
  };
  for (auto _ : state) {
    // Small messages fit the socket buffers: no writer thread needed.
    std::thread writer;
    if (size <= 4096) {
      send_all();
    } else {
      writer = std::thread(send_all);
    }
    size_t got = 0;
    while (got < size) {
      ssize_t n = ::read(fd, in.data() + got, size - got);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    if (writer.joinable()) writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_PlainEcho(benchmark::State& state) {
  int fd = *EchoPair();
  Echo(state, fd);
  ::close(fd);
}
BENCHMARK(BM_PlainEcho)->Arg(100)->Arg(1 << 20)->UseRealTime();

void BM_MuxEcho(benchmark::State& state) {
  Muxed m;
  int fd = *m.client->Open();
  Echo(state, fd);
  ::close(fd);
}
BENCHMARK(BM_MuxEcho)->Arg(100)->Arg(1 << 20)->UseRealTime();

}  // namespace
}  // namespace vt::grpcplugin

BENCHMARK_MAIN();
