// Unix-domain stream sockets and whole-buffer I/O on them, for the
// multiplexer and the serving layer. Every call retries when a signal
// interrupts it; descriptors are close-on-exec.
//
// Thread-safety: plain functions; a descriptor's owner decides who may use
// it concurrently.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_UNIX_SOCKET_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_UNIX_SOCKET_H_

#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vt::grpcplugin {

// A listening socket bound to `path`, or "listen unix <path>: <reason>".
Result<int> ListenUnix(const std::string& path);
// A socket connected to `path`, or "dial unix <path>: <reason>".
Result<int> DialUnix(const std::string& path);

// Reads exactly `n` bytes; false at end of stream or on an error.
bool ReadFull(int fd, void* buf, size_t n);
// Sends all of `iov[0..count)` (the entries are advanced past what went
// out); false on an error. Never raises SIGPIPE.
bool SendAll(int fd, iovec* iov, int count);
bool SendAll(int fd, const char* data, size_t n);

// Accepts connections on `listen_fd` and hands each to `on_accept` (which
// owns it), until a byte arrives on `wake_fd` or the listener fails.
void AcceptUntilWoken(int listen_fd, int wake_fd, const std::function<void(int)>& on_accept);

// "<what>: <strerror(errno)>".
Error ErrnoError(std::string_view what);

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_UNIX_SOCKET_H_
