/*
 * Implements thread accounting and both ends of the multiplexer on top of MuxSession. The server's
 * accept thread wraps each connection in a session, while the client feeds streams into its single
 * session through Open or Forward; all their threads run in a ThreadGroup. Both ends close in the
 * same order: mark closed under mu_, wake the accept loops through the pipe, shut the sessions,
 * wait for the threads, and only then close the descriptors.
 */
#include <fcntl.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "sdk/transport/grpcplugin/mux.h"
#include "sdk/transport/grpcplugin/mux_session.h"

namespace vt::grpcplugin {

namespace mux {

bool ThreadGroup::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the thread exists, so a Wait after Spawn cannot see zero while the thread has
    // yet to run; a failed start takes the count back.
    ++count_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // drop what the task holds before Wait may return
      std::lock_guard<std::mutex> l(mu_);
      // Notified with mu_ held: Wait cannot return until the lock is released, so its caller
      // cannot destroy done_ during the call.
      if (--count_ == 0) done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(mu_);
    if (--count_ == 0) done_.notify_all();
    return false;
  }
  return true;
}

void ThreadGroup::Wait() {
  std::unique_lock<std::mutex> l(mu_);
  done_.wait(l, [this] { return count_ == 0; });
}

}  // namespace mux

MuxServer::MuxServer(int listen_fd, Dialer dial, Options options)
    : listen_fd_(listen_fd), dial_(std::move(dial)), options_(options) {}

Result<std::unique_ptr<MuxServer>> MuxServer::Start(int listen_fd, Dialer dial, Options options) {
  std::unique_ptr<MuxServer> server(new MuxServer(listen_fd, std::move(dial), options));
  // On either early return the destructor runs Close, so listen_fd is closed even when Start
  // fails.
  if (::pipe2(server->wake_fd_, O_CLOEXEC) != 0) return ErrnoError("pipe");
  if (!server->threads_.Spawn([p = server.get()] { p->AcceptLoop(); })) {
    return Error::New("cannot start the multiplexer's accept thread");
  }
  return server;
}

void MuxServer::AcceptLoop() {
  AcceptUntilWoken(listen_fd_, wake_fd_[0], [this](int fd) {
    std::shared_ptr<MuxSession> session;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The list holds sessions weakly, so an expired entry is one that has ended. Pruning first
      // keeps those from counting towards max_sessions: with 64 still alive, the next connection
      // is closed.
      sessions_.remove_if([](const std::weak_ptr<MuxSession>& w) { return w.expired(); });
      if (closed_ || sessions_.size() >= options_.max_sessions) {
        ::close(fd);
        return;
      }
      session = std::make_shared<MuxSession>(fd, &threads_, dial_, options_.max_streams_per_session,
                                             false);
      sessions_.push_back(session);
    }
    // Called without mu_, because a failed start runs Shutdown, which can wait up to 200 ms.
    session->Start();
  });
}

void MuxServer::Close() {
  std::vector<std::shared_ptr<MuxSession>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      closed_ = true;
      for (const std::weak_ptr<MuxSession>& w : sessions_) {
        if (std::shared_ptr<MuxSession> s = w.lock()) live.push_back(std::move(s));
      }
      sessions_.clear();
    }
  }
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  for (const std::shared_ptr<MuxSession>& s : live) s->Shutdown();
  // The descriptors stay open until the threads have ended, so none of them can use a number the
  // system has since given to something else.
  threads_.Wait();
  live.clear();
  std::lock_guard<std::mutex> l(mu_);
  for (int* fd : {&listen_fd_, &wake_fd_[0], &wake_fd_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

MuxServer::~MuxServer() { Close(); }

Result<std::unique_ptr<MuxClient>> MuxClient::Start(int fd, size_t max_streams) {
  std::unique_ptr<MuxClient> client(new MuxClient());
  // The null dialer makes the session refuse streams the peer opens, and `true` gives its own
  // streams odd IDs starting at 1.
  client->session_ =
      std::make_shared<MuxSession>(fd, &client->threads_, nullptr, max_streams, true);
  if (!client->session_->Start()) return Error::New("cannot start the multiplexer's threads");
  return client;
}

Result<int> MuxClient::Open() { return session_->Open(-1); }

Error MuxClient::Forward(int listen_fd) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) {
    ::close(listen_fd);
    return Error::New("session shutdown");
  }
  // The pipe is made on the first call and shared by later forwarding loops.
  if (wake_fd_[0] < 0 && ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    ::close(listen_fd);
    return ErrnoError("pipe");
  }
  // Recorded before the spawn, so Close also closes the listener when no thread could be started.
  listen_fds_.push_back(listen_fd);
  auto session = session_;
  int wake = wake_fd_[0];
  if (!threads_.Spawn([session, listen_fd, wake] {
        // Open closes the connection when no stream can be opened for it.
        AcceptUntilWoken(listen_fd, wake, [&session](int fd) { (void)session->Open(fd); });
      })) {
    return Error::New("cannot start a forwarding thread");
  }
  return nullptr;
}

void MuxClient::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Once closed_ is set, Forward no longer changes the pipe or listen_fds_, so both are used here
  // without mu_.
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  session_->Shutdown();
  threads_.Wait();
  for (int* fd : {&wake_fd_[0], &wake_fd_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (int fd : listen_fds_) ::close(fd);
  listen_fds_.clear();
}

MuxClient::~MuxClient() { Close(); }

}  // namespace vt::grpcplugin
