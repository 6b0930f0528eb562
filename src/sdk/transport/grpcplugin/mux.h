// The server side of the host's stream multiplexer: several logical
// connections share one Unix-socket connection.
//
// Every frame starts with a 12-byte big-endian header: version (always 0),
// type, flags, stream ID and length. Types are data (the length is the
// payload that follows), window update (the length is a credit added to the
// sender's window), ping (an opaque value echoed back) and go-away (an error
// code). Flags open (SYN), accept (ACK), half-close (FIN) or reset (RST) a
// stream. The connecting side opens streams with odd IDs; every stream starts
// with a 256 KiB receive window on each side, and a peer may never send more
// data than the window it was given.
//
// MuxServer accepts connections on a listening socket, treats each as a
// session, and joins every stream the peer opens to a fresh connection made
// by a dialer (in the plugin: a connection to the gRPC server's private
// socket), copying bytes both ways under the flow-control rules. A peer that
// breaks the protocol gets a go-away with the protocol-error code and its
// session is closed; the other sessions are not affected.
//
// MuxClient is the connecting side, for the host simulator and tests.
//
// The code: the frame codec in mux_frame.h, one session and its streams in
// mux_session.cc, server and client in mux_endpoints.cc, socket helpers in
// unix_socket.h.
//
// Thread-safety: every public method may be called from any thread; each
// session has one reader thread and each stream two copier threads.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "sdk/transport/grpcplugin/mux_frame.h"
#include "sdk/transport/grpcplugin/unix_socket.h"

namespace vt::grpcplugin {

namespace mux {

// Detached threads that can be waited for together.
class ThreadGroup {
 public:
  // Runs `fn` on a new thread; false when no thread could be started.
  bool Spawn(std::function<void()> fn);
  // Returns when every thread started so far (and any they started) ended.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable done_;
  size_t count_ = 0;
};

}  // namespace mux

class MuxSession;

class MuxServer {
 public:
  // Makes a new connection for a stream; returns its descriptor, which the
  // server then owns.
  using Dialer = std::function<Result<int>()>;

  struct Options {
    // Streams open at once in one session; more are refused with RST.
    size_t max_streams_per_session = 256;
    // Sessions at once; further connections are closed at once.
    size_t max_sessions = 64;
  };

  // Serves on `listen_fd` (a listening stream socket, which the server then
  // owns) until Close.
  static Result<std::unique_ptr<MuxServer>> Start(int listen_fd, Dialer dial, Options options);
  static Result<std::unique_ptr<MuxServer>> Start(int listen_fd, Dialer dial) {
    return Start(listen_fd, std::move(dial), Options{});
  }

  // Stops accepting, sends go-away to every session, resets every stream and
  // waits for all threads. Idempotent.
  void Close();
  ~MuxServer();

  MuxServer(const MuxServer&) = delete;
  MuxServer& operator=(const MuxServer&) = delete;

 private:
  MuxServer(int listen_fd, Dialer dial, Options options);
  void AcceptLoop();

  int listen_fd_;
  int wake_fd_[2] = {-1, -1};  // a byte here ends the accept loop
  Dialer dial_;
  Options options_;
  mux::ThreadGroup threads_;

  std::mutex mu_;
  bool closed_ = false;
  std::list<std::weak_ptr<MuxSession>> sessions_;
};

// The connecting side of one session (the host's role), for tools and
// tests: each Open starts a stream and hands back a socket that carries it.
// Streams the other side opens are refused.
class MuxClient {
 public:
  // Takes over `fd`, a connected stream socket.
  static Result<std::unique_ptr<MuxClient>> Start(int fd, size_t max_streams = 256);

  // The caller's end of a socket pair joined to a new stream; the caller
  // owns it. Fails once the session has ended or the other side said
  // go-away.
  Result<int> Open();

  // Joins every connection accepted on `listen_fd` (which the client then
  // owns) to a new stream, until Close: a local address through which any
  // client, TLS included, reaches the other side.
  Error Forward(int listen_fd);

  // Sends go-away, resets every stream and waits for all threads.
  // Idempotent.
  void Close();
  ~MuxClient();

  MuxClient(const MuxClient&) = delete;
  MuxClient& operator=(const MuxClient&) = delete;

 private:
  MuxClient() = default;

  mux::ThreadGroup threads_;
  std::shared_ptr<MuxSession> session_;

  std::mutex mu_;
  bool closed_ = false;
  int wake_fd_[2] = {-1, -1};  // a byte here ends the forwarding loops
  std::vector<int> listen_fds_;
};

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_H_
