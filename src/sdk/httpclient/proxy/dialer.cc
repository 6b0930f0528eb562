#include "sdk/httpclient/proxy/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <regex>
#include <thread>

#include "core/error.h"
#include "core/error_source.h"
#include "core/format.h"
#include "sdk/httpclient/proxy/tls_context.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::proxy {
namespace {

// The static reference makes registration happen once, on the first call. Instrumented passes its
// label values by position, so the label order here must match the order there.
metrics::HistogramVec& DialDuration() {
  static metrics::HistogramVec& h = metrics::Registry::Default().NewHistogramVec(
      "vantrel_secure_socks_requests_duration", "Duration of requests to the secure SOCKS proxy",
      {"code", "datasource", "datasource_type"}, metrics::DefBuckets());
  return h;
}

// Waits on one descriptor with the dial's deadline and cancellation.
class Waiter {
 public:
  Waiter(const Context& ctx, Clock::time_point deadline)
      : ctx_(ctx), deadline_(deadline), wake_(std::make_shared<WakeFd>()) {
    wake_->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    efd_ = wake_->fd;
    // The callback may run after it is unregistered: it writes only while
    // the descriptor is still ours.
    reg_ = ctx.OnCancel([w = wake_] {
      std::lock_guard<std::mutex> l(w->mu);
      uint64_t one = 1;
      if (w->fd >= 0) (void)!write(w->fd, &one, sizeof one);
    });
  }
  ~Waiter() {
    // Unregister first, then close under the lock. A callback still running either finishes its
    // write before the close or finds -1; without this it could write to a descriptor number that
    // has since been reused.
    reg_.Reset();
    std::lock_guard<std::mutex> l(wake_->mu);
    close(wake_->fd);
    wake_->fd = -1;
  }
  // Success when `fd` is ready for `events`.
  Error Wait(int fd, short events) {
    for (;;) {
      // Checked on every turn and before the poll, so a cancelled context wins even if the
      // descriptor is ready. The event descriptor is not drained: after a wake-up the loop comes
      // back here and returns the context's error.
      if (ctx_.Done()) {
        Error err = ctx_.Err();
        // A passed deadline reads as an I/O timeout, as for any dial.
        if (Is(err, kDeadlineExceeded)) return WrapWithMessage("i/o timeout", {err});
        return err;
      }
      // The cast truncates, so a remainder of 0.4 ms counts as 0 and ends the wait instead of
      // polling with a zero timeout in a loop.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return kIODeadline;
      pollfd p[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
      // Cancellation wakes the poll through the event descriptor.
      int n = poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (n < 0 && errno != EINTR) return SysError("poll", errno);
      // Any returned event counts as ready, including POLLERR and POLLHUP; the caller's next call
      // on the descriptor then reports the actual error.
      if (n > 0 && p[0].revents) return nullptr;
    }
  }

 private:
  // Shared between the Waiter and its cancel callback, so the mutex still exists if the callback
  // runs after the Waiter is gone.
  struct WakeFd {
    std::mutex mu;
    int fd = -1;
  };
  Context ctx_;
  Clock::time_point deadline_;
  std::shared_ptr<WakeFd> wake_;
  int efd_;
  Context::Registration reg_;
};

// A byte stream over a plain socket or a TLS session, for the handshake.
class Stream {
 public:
  // Borrows the descriptor, the session and the Waiter, and closes none of them; Dial stays
  // responsible. A null `ssl` selects the plain socket paths. Both kinds of socket must be
  // non-blocking, or the Waiter's deadline would have no effect.
  Stream(int fd, SSL* ssl, Waiter& w, std::string addr)
      : fd_(fd), ssl_(ssl), w_(w), addr_(std::move(addr)) {}
  Error WriteAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl_) {
        int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (n > 0) {
          data.remove_prefix(n);
          continue;
        }
        VT_RETURN_IF_ERROR(WaitSsl(n, "write"));
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it the default
        // SIGPIPE would end the process.
        ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
          data.remove_prefix(n);
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
          return Op("write", SysError("write", errno));
        VT_RETURN_IF_ERROR(Wrap("write", w_.Wait(fd_, POLLOUT)));
      }
    }
    return nullptr;
  }
  // Reads exactly `len` bytes and nothing beyond. The SOCKS5 exchange depends on this, since
  // whatever follows the proxy's last reply already belongs to the tunnelled stream and must be
  // left for Pump.
  Error ReadFull(char* out, size_t len) {
    while (len > 0) {
      if (ssl_) {
        int n = SSL_read(ssl_, out, static_cast<int>(len));
        if (n > 0) {
          out += n;
          len -= n;
          continue;
        }
        VT_RETURN_IF_ERROR(WaitSsl(n, "read"));
      } else {
        ssize_t n = recv(fd_, out, len, 0);
        if (n > 0) {
          out += n;
          len -= n;
          continue;
        }
        if (n == 0) return Op("read", kEOF);
        if (errno != EAGAIN && errno != EINTR) return Op("read", SysError("read", errno));
        VT_RETURN_IF_ERROR(Wrap("read", w_.Wait(fd_, POLLIN)));
      }
    }
    return nullptr;
  }
  Error Handshake() {
    for (;;) {
      int n = SSL_connect(ssl_);
      if (n == 1) return nullptr;
      int e = SSL_get_error(ssl_, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // The handshake goes both ways, so the session itself says which direction to wait for
        // before SSL_connect is repeated.
        VT_RETURN_IF_ERROR(Wrap("read", w_.Wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)));
        continue;
      }
      // A system-level failure with an empty OpenSSL queue has no TLS reason to report: errno
      // gives the cause if it is set, otherwise the peer simply closed.
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        ERR_clear_error();
        return Op("read", errno ? SysError("read", errno) : kEOF);
      }
      long verify = SSL_get_verify_result(ssl_);
      std::string msg = OpenSSLError();
      // A rejected certificate gets its own error type, so callers can tell it from other
      // handshake failures.
      if (verify != X509_V_OK) {
        return Error(
            std::make_shared<TlsCertErrorImpl>(std::string("tls: failed to verify certificate: ") +
                                               X509_verify_cert_error_string(verify)));
      }
      return Error::New("tls: handshake failure: " + msg);
    }
  }

 private:
  // Copies the cause's timeout property to the outer network error, so a deadline hit inside Wait
  // is still recognisable as a timeout after wrapping.
  Error Op(std::string op, Error cause) {
    bool timeout = cause.impl() && cause.impl()->Timeout();
    return NetError(std::move(op) + " tcp", addr_, std::move(cause), timeout);
  }
  // Lets a null error pass through as success, which is why the result of Wait can be wrapped
  // without a test.
  Error Wrap(std::string op, Error cause) {
    if (!cause) return nullptr;
    return Op(std::move(op), std::move(cause));
  }
  // Has to follow the failed SSL call directly, because SSL_get_error also looks at the thread's
  // OpenSSL error queue. The direction comes from the session and not from `op`: a TLS write may
  // need to read first, and the reverse.
  Error WaitSsl(int n, const char* op) {
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ) return Wrap(op, w_.Wait(fd_, POLLIN));
    if (e == SSL_ERROR_WANT_WRITE) return Wrap(op, w_.Wait(fd_, POLLOUT));
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
      ERR_clear_error();
      return Op(op, kEOF);
    }
    return Op(op, Error::New("tls: " + OpenSSLError()));
  }
  int fd_;
  SSL* ssl_;
  Waiter& w_;
  std::string addr_;
};

// DialOutcomeCode searches error messages for these same texts, ignoring case, to get the number
// back, so a change here needs the matching change there. An empty result means the code has no
// text, and Socks5 then reports "unknown code: N".
std::string_view SocksReplyText(int code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return {};
  }
}

// Splits at the last colon, so "[::1]:1080" gives host "::1" and port 1080. A missing, non-numeric
// or out-of-range port returns false, but by then the outputs may already have been written.
bool SplitHostPort(const std::string& addr, std::string* host, int* port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  if (host->size() >= 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
  *port = std::atoi(addr.c_str() + colon + 1);
  return *port > 0 && *port < 65536;
}

// Accepts on `listener` the one connection whose peer is 127.0.0.1:`port`
// (the socket handed to the caller); anything else is turned away.
int AcceptExpected(int listener, uint16_t port, Clock::time_point deadline, int stop_fd) {
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return -1;
    pollfd p[2] = {{listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = poll(p, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return -1;
    // The stop signal is tested before the listener, so a dialer being destroyed does not begin a
    // new tunnel even if a connection is waiting.
    if (p[1].revents) return -1;
    if (n <= 0 || !p[0].revents) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd =
        accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port &&
        peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      return fd;
    }
    // Another local process may connect to the listener as well. Such a connection is dropped and
    // the wait goes on with the same deadline.
    close(fd);
  }
}

// Moves bytes between the local end handed to the caller and the proxy
// connection (`ssl` over `net_fd`, or `net_fd` itself without TLS), until
// either side closes or `stop_fd` is signalled. It sleeps in poll() while
// nothing can move: an idle tunnel costs no wake-ups (the transport closes
// idle connections, which ends their pumps).
void Pump(SSL* ssl, int net_fd, int local_fd, int stop_fd) {
  // Bytes buffered each way; reading stops while a buffer holds this much.
  constexpr size_t kCap = 64 * 1024;
  std::string to_net, to_local;
  char buf[16 * 1024];
  bool local_eof = false, net_eof = false;
  // The TLS session asked to wait for the socket to be writable (or
  // readable) before an SSL call is repeated.
  bool ssl_wants_out = false, ssl_wants_in = false;
  // Length of an SSL_write to repeat: OpenSSL wants a retried write to
  // cover the same bytes; we only ever append behind them (the buffer may
  // move, which SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER allows).
  size_t retry_len = 0;
  // Sorts a failed SSL call into "repeat later", noting which direction to poll for, or
  // "finished". A clean TLS close by the peer falls in the second group.
  auto ssl_again = [&](int r) {  // 0 when the call is to be repeated, else -1
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      ssl_wants_in = true;
      return 0;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      ssl_wants_out = true;
      return 0;
    }
    return -1;
  };
  auto net_read = [&](char* b, size_t n) -> ssize_t {  // >0 bytes, 0 would block, -1 closed
    if (ssl) {
      int r = SSL_read(ssl, b, static_cast<int>(n));
      if (r > 0) return r;
      return ssl_again(r);
    }
    ssize_t r = recv(net_fd, b, n, 0);
    if (r > 0) return r;
    return (r < 0 && (errno == EAGAIN || errno == EINTR)) ? 0 : -1;
  };
  auto net_write = [&](const char* b, size_t n) -> ssize_t {
    if (ssl) {
      // The retry covers the old length even if the buffer has grown. If a write of 5000 bytes
      // must be repeated and 300 more are appended meanwhile, the next call still passes 5000; the
      // 300 follow in a later pass.
      size_t len = retry_len ? retry_len : std::min<size_t>(n, INT_MAX);
      int r = SSL_write(ssl, b, static_cast<int>(len));
      if (r > 0) {
        retry_len = 0;
        return r;
      }
      if (ssl_again(r) < 0) return -1;
      retry_len = len;
      return 0;
    }
    ssize_t r = send(net_fd, b, n, MSG_NOSIGNAL);
    if (r > 0) return r;
    return (r < 0 && (errno == EAGAIN || errno == EINTR)) ? 0 : -1;
  };
  for (;;) {
    ssl_wants_in = ssl_wants_out = false;
    bool progress = true;
    // Repeats until a whole pass moves nothing. TLS needs this: the session can hold decrypted
    // bytes that poll() cannot see on the socket, so going to sleep early could leave data stuck.
    while (progress) {
      progress = false;
      // A full buffer stops reads from that side, which in turn slows its sender. The test comes
      // before a read of up to 16 KiB, so a buffer can end at 65535 + 16384 = 81919 bytes at most.
      if (!net_eof && to_local.size() < kCap) {
        ssize_t n = net_read(buf, sizeof buf);
        if (n > 0) {
          to_local.append(buf, n);
          progress = true;
        } else if (n < 0) {
          net_eof = true;
        }
      }
      if (!to_local.empty()) {
        ssize_t n = send(local_fd, to_local.data(), to_local.size(), MSG_NOSIGNAL);
        if (n > 0) {
          to_local.erase(0, n);
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          local_eof = true;
          // Nobody is left to receive these bytes. Dropping them also keeps the loop from waiting
          // for a closed local end to become writable.
          to_local.clear();
        }
      }
      if (!local_eof && to_net.size() < kCap) {
        ssize_t n = recv(local_fd, buf, sizeof buf, 0);
        if (n > 0) {
          to_net.append(buf, n);
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          local_eof = true;
        }
      }
      if (!to_net.empty() && !net_eof) {
        ssize_t n = net_write(to_net.data(), to_net.size());
        if (n > 0) {
          to_net.erase(0, n);
          progress = true;
        } else if (n < 0) {
          net_eof = true;
        }
      }
      // Bytes moved, so another pass follows and will ask the session again; only wishes from the
      // final, idle pass may shape the poll below.
      if (progress) ssl_wants_in = ssl_wants_out = false;
    }
    // A closed side ends the tunnel only after the bytes it had already sent are delivered, or can
    // no longer be. Once the local end has finished sending, replies still to come are not
    // awaited.
    if (local_eof && (to_net.empty() || net_eof)) break;
    if (net_eof && to_local.empty()) break;
    // Wait only for what can make progress; a descriptor with nothing to
    // wait for is left out, so that its hang-up does not wake us in a loop.
    short net_events = 0, local_events = 0;
    if (!net_eof) {
      // TLS can need the opposite direction of the data flow, so the session's wishes are added to
      // what the buffers call for. With a full `to_local` and no such wish, the network side is
      // not polled for input.
      if (to_local.size() < kCap || ssl_wants_in) net_events |= POLLIN;
      if (!to_net.empty() || ssl_wants_out) net_events |= POLLOUT;
    }
    if (!local_eof && to_net.size() < kCap) local_events |= POLLIN;
    if (!to_local.empty()) local_events |= POLLOUT;
    // poll() ignores entries with a negative descriptor, which is how a side is left out.
    pollfd p[3] = {{net_events ? net_fd : -1, net_events, 0},
                   {local_events ? local_fd : -1, local_events, 0},
                   {stop_fd, POLLIN, 0}};
    if (poll(p, 3, -1) < 0 && errno != EINTR) break;
    if (p[2].revents) break;
  }
  if (ssl) {
    // One call sends the close notice without waiting for the peer's answer. The session is freed
    // before its socket is closed because it still refers to that descriptor.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  close(net_fd);
  close(local_fd);
  ERR_clear_error();
}

// Keeps the options, the TLS context and the list of pump threads. `mu_` guards only that list.
// Pump threads capture copies of what they need and never take the lock, so joining them while
// holding it cannot deadlock.
class SocksDialer final : public ContextDialer {
 public:
  SocksDialer(Options opts, SslCtxPtr tls)
      : opts_(std::move(opts)),
        tls_(std::move(tls)),
        stop_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  // Ends the pumps still running (their connections are cut) and waits for
  // them.
  ~SocksDialer() override {
    // Written once and read by no pump, the event stays signalled, so one write wakes every pump.
    // The descriptor must stay open until all threads are joined, since they poll it.
    uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
    std::list<PumpThread> pumps;
    {
      std::lock_guard<std::mutex> l(mu_);
      pumps.swap(pumps_);
    }
    for (auto& p : pumps) p.thread.join();
    close(stop_fd_);
  }

  Result<int> DialContext(const Context& ctx, std::string_view network,
                          const std::string& addr) override {
    VT_ASSIGN_OR_RETURN(Tunnel t, Instrumented(ctx, network, addr));
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      Error e = SysError("socketpair", errno);
      t.Close();
      return e;
    }
    // Only the pump's end is made non-blocking, because Pump relies on EAGAIN to switch between
    // directions. The caller's end, pair[0], is returned in blocking mode.
    fcntl(pair[1], F_SETFL, fcntl(pair[1], F_GETFL) | O_NONBLOCK);
    // From here the thread owns the tunnel and pair[1], and Pump closes them. The caller owns
    // pair[0], and closing it ends the pump.
    StartPump([t, local = pair[1], stop = stop_fd_] { Pump(t.ssl, t.fd, local, stop); });
    return pair[0];
  }

  // Gives the caller a real TCP socket that is bound but not yet connected, plus the address in
  // `to` it has to connect to. Binding first fixes the socket's source port, and by that port
  // AcceptExpected recognises the right connection.
  Result<LoopbackTunnel> DialLoopback(const Context& ctx, std::string_view network,
                                      const std::string& addr) override {
    VT_ASSIGN_OR_RETURN(Tunnel t, Instrumented(ctx, network, addr));
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof lo;
    LoopbackTunnel out;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    out.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in mine = lo;
    // Port 0 in both addresses lets the kernel choose, and getsockname reads the choice back.
    // `len` is set again before the last call because getsockname overwrites it.
    if (listener < 0 || out.fd < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&lo), sizeof lo) != 0 ||
        listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&out.to), &len) != 0 ||
        bind(out.fd, reinterpret_cast<sockaddr*>(&mine), sizeof mine) != 0 ||
        getsockname(out.fd, reinterpret_cast<sockaddr*>(&mine), &(len = sizeof mine)) != 0) {
      // The error is built before the clean-up, since close() may change errno.
      Error e = SysError("listen", errno);
      if (listener >= 0) close(listener);
      if (out.fd >= 0) close(out.fd);
      t.Close();
      return e;
    }
    // Limits how long the thread and listener wait for the caller to connect. If that never
    // happens, the tunnel is closed after 30 seconds.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    StartPump([t, listener, port = ntohs(mine.sin_port), deadline, stop = stop_fd_] {
      int local = AcceptExpected(listener, port, deadline, stop);
      close(listener);
      if (local < 0) {
        t.Close();
        return;
      }
      Pump(t.ssl, t.fd, local, stop);
    });
    return out;
  }

 private:
  // A connection through the proxy: TLS session (or none) over its socket.
  struct Tunnel {
    SSL* ssl = nullptr;
    int fd = -1;
    // A Tunnel is a plain pair of handles that copies freely, so exactly one holder may close it.
    // Freeing the session does not close the socket, as SSL_set_fd leaves the descriptor with its
    // owner; hence both steps.
    void Close() const {
      if (ssl) SSL_free(ssl);
      if (fd >= 0) close(fd);
    }
  };

  // The dial with its outcome code, duration, logs and downstream marking.
  Result<Tunnel> Instrumented(const Context& ctx, std::string_view network,
                              const std::string& addr) {
    // A context that is already over returns its own error, with no metric recorded and no
    // downstream marking, because no dial was attempted.
    if (ctx.Done()) {
      log::Default().Debug("context cancelled or deadline exceeded, returning context error");
      return ctx.Err();
    }
    auto start = Clock::now();
    Result<Tunnel> r = Dial(ctx, addr);
    std::string code = r.ok() ? "0" : DialOutcomeCode(r.error());
    if (!r.ok()) {
      // Network errors with a recognised code show up only in the metric. Those without one, and
      // errors of other types, are logged too.
      if (As<NetErrorImpl>(r.error())) {
        if (code == "socks_unknown_error") {
          log::Default().Error(
              "received opErr from dialer",
              {"network", std::string(network), "addr", addr, "opErr", r.error(), "code", code});
        }
      } else {
        log::Default().Error("received err from dialer",
                             {"network", std::string(network), "addr", addr, "err", r.error()});
      }
    }
    DialDuration()
        .WithLabelValues({code, opts_.DatasourceName, opts_.DatasourceType})
        .Observe(std::chrono::duration<double>(Clock::now() - start).count());
    if (!r.ok()) return DownstreamError(r.error());
    return r;
  }

  void StartPump(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(mu_);
    // Reap pumps that ended so the list stays short.
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      // The flag is set as the thread's last step, so this join returns almost at once and the
      // lock is not held for a live tunnel.
      if (it->done->load()) {
        it->thread.join();
        it = pumps_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    pumps_.push_back(PumpThread{std::thread([fn = std::move(fn), done] {
                                  fn();
                                  done->store(true);
                                }),
                                done});
  }

  Result<Tunnel> Dial(const Context& ctx, const std::string& addr) {
    const ClientCfg& c = *opts_.ClientCfg;
    TimeoutOptions t = opts_.Timeouts.value_or(TimeoutOptions{});
    auto deadline = Clock::now() + t.Timeout;
    // The earlier limit wins: with a 10 s timeout and a context that ends in 3 s, the dial has 3
    // s. It covers connecting, the TLS handshake and the SOCKS5 exchange together, not each step
    // anew.
    if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
    Waiter w(ctx, deadline);
    VT_ASSIGN_OR_RETURN(int fd, Connect(w, c.ProxyAddress, t));
    Tunnel tun{nullptr, fd};
    if (!c.AllowInsecure) {
      tun.ssl = SSL_new(tls_.get());
      SSL_set_fd(tun.ssl, fd);
      std::string server_name = c.ServerName;
      // Without a configured name the proxy's own host is used, with any brackets removed. It
      // serves both as the name sent to the proxy and as the name its certificate is checked
      // against.
      if (server_name.empty()) {
        int port;
        SplitHostPort(c.ProxyAddress, &server_name, &port);
      }
      SSL_set_tlsext_host_name(tun.ssl, server_name.c_str());
      SSL_set1_host(tun.ssl, server_name.c_str());
      Stream s(fd, tun.ssl, w, c.ProxyAddress);
      if (Error e = s.Handshake()) {
        tun.Close();
        return e;
      }
    }
    // Uses the TLS session if there is one and the bare socket otherwise, so the SOCKS5 code is
    // the same for both.
    Stream s(fd, tun.ssl, w, c.ProxyAddress);
    if (Error e = Socks5(s, addr)) {
      tun.Close();
      return e;
    }
    return tun;
  }

  static Result<int> Connect(Waiter& w, const std::string& proxy_addr, const TimeoutOptions& t) {
    std::string host;
    int port = 0;
    if (!SplitHostPort(proxy_addr, &host, &port)) {
      return NetError("dial tcp", proxy_addr, Error::New("missing port in address"));
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
      return NetError(
          "dial tcp", "",
          Error(std::make_shared<DnsErrorImpl>(host, gai_strerror(rc), rc == EAI_NONAME)));
    }
    Error last;
    // Tries the resolved addresses in order and returns the first that connects. A refused address
    // moves on to the next one, and if none works the last connect error is reported.
    for (addrinfo* a = res; a; a = a->ai_next) {
      int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) continue;
      if (t.KeepAlive > std::chrono::nanoseconds::zero()) {
        int one = 1;
        // The socket options take whole seconds, so 500 ms would be cut to 0; the lower bound
        // makes it 1. Zero or a negative KeepAlive skips the keep-alive options.
        int secs = static_cast<int>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::seconds>(t.KeepAlive).count()));
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc = connect(fd, a->ai_addr, a->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        Error e = w.Wait(fd, POLLOUT);
        // A failed wait means the deadline passed, the context ended or poll() failed. The first
        // two would hit the remaining addresses as well, so the dial gives up here.
        if (e) {
          close(fd);
          freeaddrinfo(res);
          return NetError("dial tcp", proxy_addr, e, e.impl()->Timeout());
        }
        // Writable only means that the attempt is over; SO_ERROR tells how it went. The result is
        // put in errno so that the error below reads the same for immediate and delayed failures.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      }
      if (rc == 0) {
        freeaddrinfo(res);
        return fd;
      }
      last = NetError("dial tcp", proxy_addr, SysError("connect", errno));
      close(fd);
    }
    freeaddrinfo(res);
    return last ? last : NetError("dial tcp", proxy_addr, Error::New("no address"));
  }

  // Runs the client side of SOCKS5: agree on a method, log in if asked, then request a connection
  // to `addr`. On success the stream stands at the first tunnelled byte. On failure the connection
  // is left half-negotiated, so Dial closes it.
  Error Socks5(Stream& s, const std::string& addr) const {
    std::string host;
    int port = 0;
    if (!SplitHostPort(addr, &host, &port)) return Errorf("socks: invalid address %s", addr);
    const std::string& proxy = opts_.ClientCfg->ProxyAddress;
    std::string where = proxy + "->" + addr;
    auto op_err = [&](Error cause) {
      return NetError("socks connect tcp", where, std::move(cause));
    };
    bool auth = opts_.Auth.has_value();
    // Offers "no login", plus username/password when credentials exist. The explicit lengths are
    // needed because the messages contain zero bytes, at which a plain C string would end.
    std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
    if (Error e = s.WriteAll(hello)) return e;
    char reply[2];
    if (Error e = s.ReadFull(reply, 2)) return e;
    if (reply[0] != 5)
      return op_err(Errorf("unexpected protocol version %d", static_cast<int>(reply[0])));
    // The cast matters where char is signed: the byte 0xff would read as -1 there and not match.
    if (static_cast<unsigned char>(reply[1]) == 0xff)
      return op_err(Error::New("no acceptable authentication methods"));
    if (reply[1] == 2) {
      if (!auth) return op_err(Error::New("unsupported authentication method 2"));
      const auto& u = opts_.Auth->Username;
      const auto& p = opts_.Auth->Password;
      // Each length travels in a single byte, so anything above 255 cannot be sent.
      if (u.empty() || u.size() > 255 || p.size() > 255)
        return op_err(Error::New("invalid username/password"));
      std::string msg;
      msg.push_back(1);
      msg.push_back(static_cast<char>(u.size()));
      msg += u;
      msg.push_back(static_cast<char>(p.size()));
      msg += p;
      if (Error e = s.WriteAll(msg)) return e;
      if (Error e = s.ReadFull(reply, 2)) return e;
      if (reply[0] != 1 || reply[1] != 0)
        return op_err(Error::New("username/password authentication failed"));
    } else if (reply[1] != 0) {
      return op_err(Errorf("unsupported authentication method %d", static_cast<int>(reply[1])));
    }
    std::string req("\x05\x01\x00", 3);
    unsigned char ip[16];
    // Literal addresses are sent as raw bytes, IPv4 as type 1 and IPv6 as type 4. Any other host
    // goes out by name as type 3, so the proxy resolves it and no local lookup takes place.
    if (inet_pton(AF_INET, host.c_str(), ip) == 1) {
      req.push_back(1);
      req.append(reinterpret_cast<char*>(ip), 4);
    } else if (inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      req.push_back(4);
      req.append(reinterpret_cast<char*>(ip), 16);
    } else {
      if (host.size() > 255) return op_err(Error::New("FQDN too long"));
      req.push_back(3);
      req.push_back(static_cast<char>(host.size()));
      req += host;
    }
    // The port goes high byte first: 443 is 0x01BB, sent as 0x01 and 0xBB.
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    if (Error e = s.WriteAll(req)) return e;
    char head[4];
    if (Error e = s.ReadFull(head, 4)) return e;
    if (head[0] != 5)
      return op_err(Errorf("unexpected protocol version %d", static_cast<int>(head[0])));
    int rep = static_cast<unsigned char>(head[1]);
    if (rep != 0) {
      std::string_view text = SocksReplyText(rep);
      return op_err(text.empty() ? Errorf("unknown code: %d", rep) : Error::New(std::string(text)));
    }
    // The reply ends with an address and a port that nothing here uses. They still have to be
    // read, or they would reach the caller as the first bytes of the tunnel.
    size_t skip = 0;
    switch (head[3]) {
      case 1:
        skip = 4;
        break;
      case 4:
        skip = 16;
        break;
      case 3: {
        char l;
        if (Error e = s.ReadFull(&l, 1)) return e;
        // Read as unsigned, so a length of 200 does not turn into -56 where char is signed.
        skip = static_cast<unsigned char>(l);
        break;
      }
      default:
        return op_err(Error::New("unknown address type"));
    }
    // Large enough for the longest case, a 255-byte name plus 2 port bytes, 257 in all.
    char rest[260];
    return s.ReadFull(rest, skip + 2);
  }

  // The flag is shared with the thread, which sets it when its work ends; StartPump reads it to
  // find threads it can join without waiting.
  struct PumpThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Options opts_;
  SslCtxPtr tls_;
  int stop_fd_;
  std::mutex mu_;
  std::list<PumpThread> pumps_;
};

}  // namespace

// Brackets a host that contains a colon, so "::1" and 1080 give "[::1]:1080", which SplitHostPort
// can take apart again. The host must come without brackets, as they would be added twice.
std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer(const Options& opts) {
  // Dial dereferences ClientCfg without a test and relies on this check.
  if (!opts.Enabled || !opts.ClientCfg) return Error::New("proxy not enabled");
  const bool insecure = opts.ClientCfg->AllowInsecure;
  // Stays null when plain text is allowed; Dial does not touch the context in that case.
  SslCtxPtr tls;
  if (!insecure) {
    auto ctx = NewTLSContext(*opts.ClientCfg);
    if (!ctx.ok())
      return WrapWithMessage("instantiating tls dialer: " + ctx.error().Message(), {ctx.error()});
    tls = std::move(*ctx);
  }
  // Registers the histogram now, so it exists before the first dial.
  DialDuration();
  Options o = opts;
  if (!o.Timeouts) o.Timeouts = TimeoutOptions{};
  return std::shared_ptr<ContextDialer>(
      std::make_shared<SocksDialer>(std::move(o), std::move(tls)));
}

std::string DialOutcomeCode(const Error& err) {
  if (!err) return "0";
  if (!As<NetErrorImpl>(err)) return "dial_error";
  std::string text = err.Message();
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, std::string_view> kContains[] = {
      {"general socks server failure", "1"}, {"connection not allowed by ruleset", "2"},
      {"network unreachable", "3"},          {"host unreachable", "4"},
      {"connection refused", "5"},           {"ttl expired", "6"},
      {"command not supported", "7"},        {"address type not supported", "8"}};
  for (const auto& [needle, code] : kContains) {
    if (lower.find(needle) != std::string::npos) return std::string(code);
  }
  auto ends = [&](std::string_view s) {
    return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
  };
  if (ends("EOF")) return "eof_error";
  if (ends("i/o timeout")) return "io_timeout_error";
  if (ends("context canceled") || ends("operation was canceled")) return "context_canceled_error";
  // Never destroyed: dials finish on threads that may outlive main.
  static const NeverDestroyed<std::regex> kUnknown("unknown code: (\\d+)");
  std::smatch m;
  if (std::regex_search(text, m, kUnknown.value)) return m[1].str();
  return "socks_unknown_error";
}

}  // namespace vt::proxy
