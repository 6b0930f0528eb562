/*
 * Opens Unix-domain stream sockets and moves whole buffers through them. ListenUnix and DialUnix
 * both check the path with UnixAddress and return a descriptor the caller must close.
 * AcceptUntilWoken turns a listener into a series of connected descriptors, on which ReadFull and
 * SendAll repeat partial transfers until all bytes are through.
 */
#include "sdk/transport/grpcplugin/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/syscall.h"

namespace vt::grpcplugin {
namespace {

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the closing zero byte: a
  // 108-byte field takes at most 107 bytes. The zeroed struct supplies that byte.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Errorf("unix socket path %q: length must be 1 to %d bytes", path,
                  static_cast<int>(sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

// Reads errno at the time of the call, so it must come before any cleanup that could change it.
Error ErrnoError(std::string_view what) {
  return Errorf("%s: %s", std::string(what), std::string(std::strerror(errno)));
}

// Asks for what is still lacking until n reaches 0. On false, buf may already hold part of the
// data; n of 0 gives true without reading.
bool ReadFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = RetryOnEintr([&] { return ::read(fd, p, n); });
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = RetryOnEintr([&] { return ::sendmsg(fd, &msg, MSG_NOSIGNAL); });
    if (w < 0) return false;
    size_t left = static_cast<size_t>(w);
    // Entries that went out whole are skipped, then the next one is shortened. With entries of 10
    // and 20 bytes and 15 sent, the first is passed and the second starts 5 bytes in with 15 left.
    // Empty entries are passed here as well.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool SendAll(int fd, const char* data, size_t n) {
  // The const_cast is needed only for the iovec type; sendmsg just reads the data.
  iovec iov{const_cast<char*>(data), n};
  return SendAll(fd, &iov, 1);
}

void AcceptUntilWoken(int listen_fd, int wake_fd, const std::function<void(int)>& on_accept) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (RetryOnEintr([&] { return ::poll(fds, 2, -1); }) < 0) return;
    // Any event on wake_fd ends the loop, and it is tested first, so a pending connection does not
    // delay the stop. The wake byte is left unread.
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Runs on this thread: no further connection is accepted until on_accept returns.
      on_accept(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: wait rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

Result<int> ListenUnix(const std::string& path) {
  VT_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The error is built before close, which could replace errno.
    Error err = ErrnoError("listen unix " + path);
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = ErrnoError("listen unix " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

Result<int> DialUnix(const std::string& path) {
  VT_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket");
  int rc =
      RetryOnEintr([&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)); });
  if (rc != 0) {
    Error err = ErrnoError("dial unix " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

}  // namespace vt::grpcplugin
