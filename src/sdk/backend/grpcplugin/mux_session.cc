#include "sdk/backend/grpcplugin/mux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "core/format.h"

namespace vt::grpcplugin {

namespace mux {

void EncodeHeader(const Header& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<uint8_t>(h.flags >> 8);
  out[3] = static_cast<uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
}

Header DecodeHeader(const uint8_t in[kHeaderSize]) {
  auto u32 = [](const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<uint16_t>(in[2] << 8 | in[3]);
  h.stream_id = u32(in + 4);
  h.length = u32(in + 8);
  return h;
}

}  // namespace mux

namespace {

using mux::Header;

Error Errno(std::string_view what) {
  return Errorf("%s: %s", std::string(what), std::string(std::strerror(errno)));
}

// Reads exactly n bytes; false at end of stream or on an error.
bool ReadFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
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
  iovec iov{const_cast<char*>(data), n};
  return SendAll(fd, &iov, 1);
}

Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Errorf("unix socket path %q: length must be 1 to %d bytes", path,
                  static_cast<int>(sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// Accepts connections on `listen_fd` and hands each to `on_accept` (which
// owns it), until a byte arrives on `wake_fd` or the listener fails.
void AcceptUntilWoken(int listen_fd, int wake_fd, const std::function<void(int)>& on_accept) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      on_accept(fd);
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // Out of descriptors or memory: wait rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace

Result<int> ListenUnix(const std::string& path) {
  VT_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Error err = Errno("listen unix " + path);
    ::close(fd);
    return err;
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    Error err = Errno("listen unix " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

Result<int> DialUnix(const std::string& path) {
  VT_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddress(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Error err = Errno("dial unix " + path);
    ::close(fd);
    return err;
  }
  return fd;
}

// One logical stream: bytes from the peer are queued by the session reader
// and written to the local connection by CopyIn; bytes read from the local
// connection are sent as data frames by CopyOut within the peer's window.
class MuxStream {
 public:
  MuxStream(std::shared_ptr<MuxSession> session, uint32_t id, int sock)
      : session_(std::move(session)), id_(id), sock_(sock) {}
  ~MuxStream() { ::close(sock_); }

  uint32_t id() const { return id_; }

  // How an incoming data frame of `n` bytes is taken: dropped when the
  // stream no longer takes data, refused when the peer overran the window,
  // else accepted and charged to the window.
  enum class Admission { kDrop, kOverrun, kAccept };
  Admission Admit(uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    if (reset_ || remote_fin_) return Admission::kDrop;
    if (n > recv_window_) return Admission::kOverrun;
    recv_window_ -= n;
    return Admission::kAccept;
  }
  // Takes incoming bytes from the session reader. They go straight to the
  // local connection when nothing is queued ahead of them and the socket
  // takes them at once (no thread hand-off on the common path); the rest is
  // queued for CopyIn. Returns the credit to give back to the peer now, if
  // any.
  uint32_t Deliver(const char* data, size_t n) {
    uint32_t credit = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (reset_ || remote_fin_) return 0;
      if (!copying_in_ && inbound_.empty()) {
        ssize_t w;
        do {
          w = ::send(sock_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (w < 0 && errno == EINTR);
        // On an error the bytes are queued; CopyIn meets the same error.
        if (w > 0) {
          data += w;
          n -= static_cast<size_t>(w);
          credit = Delivered(static_cast<uint32_t>(w));
        }
      }
      if (n > 0) {
        inbound_.append(data, n);
        cv_.notify_all();
      }
    }
    return credit;
  }
  void AddSendWindow(uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    send_window_ = std::min<uint64_t>(send_window_ + n, UINT32_MAX);
    cv_.notify_all();
  }
  void RemoteFin() {
    std::lock_guard<std::mutex> l(mu_);
    remote_fin_ = true;
    cv_.notify_all();
  }
  // Ends both directions at once; the copiers stop and the local connection
  // is shut.
  void Reset() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (reset_) return;
      reset_ = true;
      cv_.notify_all();
    }
    ::shutdown(sock_, SHUT_RDWR);
  }

  void CopyIn();
  void CopyOut();
  void CopierDone();

 private:
  bool IsReset() {
    std::lock_guard<std::mutex> l(mu_);
    return reset_;
  }
  // Counts `n` bytes handed to the local connection; returns the credit to
  // give back to the peer now, if any. Credit is returned in large steps;
  // the peer keeps at least half a window in hand meanwhile, so it never
  // stalls. REQUIRES: mu_ held.
  uint32_t Delivered(uint32_t n) {
    unacked_ += n;
    if (unacked_ < mux::kInitialWindow / 2) return 0;
    uint32_t credit = unacked_;
    recv_window_ += credit;
    unacked_ = 0;
    return credit;
  }
  void SendCredit(uint32_t credit);
  // Resets the stream and tells the peer, unless it was reset already.
  void Abort();

  std::shared_ptr<MuxSession> session_;
  const uint32_t id_;
  const int sock_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::string inbound_;
  bool copying_in_ = false;  // CopyIn holds bytes taken from inbound_
  uint32_t recv_window_ = mux::kInitialWindow;
  uint32_t unacked_ = 0;  // written locally, not yet returned to the peer as credit
  uint64_t send_window_ = mux::kInitialWindow;
  bool remote_fin_ = false;
  bool reset_ = false;
  int copiers_ = 2;
};

class MuxSession : public std::enable_shared_from_this<MuxSession> {
 public:
  // `dial` makes the local connection for a stream the peer opens; without
  // one (the connecting side) such streams are refused.
  MuxSession(int fd, mux::ThreadGroup* threads, MuxServer::Dialer dial, size_t max_streams,
             bool client)
      : fd_(fd),
        threads_(threads),
        dial_(std::move(dial)),
        max_streams_(max_streams),
        next_id_(client ? 1 : 2) {}
  ~MuxSession() { ::close(fd_); }

  // Opens a stream from this side, joined to `sock` (which the stream then
  // owns), or with sock < 0 to a new socket pair whose other end is
  // returned to the caller.
  Result<int> Open(int sock);

  // Starts the reader and the flusher threads; false when they could not
  // be started (the session is then shut).
  bool Start() {
    auto self = shared_from_this();
    bool flusher = threads_->Spawn([self] { self->FlushLoop(); });
    if (flusher && threads_->Spawn([self] { self->Run(); })) return true;
    Shutdown();
    return false;
  }

  // Writes one frame (the payload is `length` bytes for data frames),
  // waiting while the connection is full; false when it is gone. Frames
  // never interleave. For the copier threads and callers of Open.
  bool Write(const Header& h, const char* payload = nullptr) {
    uint8_t head[mux::kHeaderSize];
    mux::EncodeHeader(h, head);
    std::string ahead;
    {
      std::unique_lock<std::mutex> l(write_mu_);
      write_cv_.wait(l, [this] { return !writing_ || broken_; });
      if (broken_) return false;
      writing_ = true;
      ahead.swap(control_);  // queued control frames go first
    }
    iovec iov[3] = {{ahead.data(), ahead.size()},
                    {head, sizeof(head)},
                    {const_cast<char*>(payload), payload != nullptr ? h.length : 0}};
    bool ok = SendAll(fd_, iov, 3);
    EndWrite(ok);
    return ok;
  }

  // Queues a frame without a payload and never waits: the reader thread
  // uses this, so that two peers that both stop reading while their
  // connections are full cannot block each other for good. The frame goes
  // out at once when the connection takes it, else after the current writer
  // or from the flusher thread.
  void Control(const Header& h) {
    uint8_t head[mux::kHeaderSize];
    mux::EncodeHeader(h, head);
    std::string out;
    {
      std::lock_guard<std::mutex> l(write_mu_);
      if (broken_) return;
      control_.append(reinterpret_cast<char*>(head), sizeof(head));
      if (writing_) return;
      writing_ = true;
      out.swap(control_);
    }
    ssize_t w;
    do {
      w = ::send(fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (w < 0 && errno == EINTR);
    bool ok = w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
    {
      std::lock_guard<std::mutex> l(write_mu_);
      // What did not go out stays first in line.
      if (ok && sent < out.size()) control_.insert(0, out, sent);
    }
    EndWrite(ok);
  }

  // Writes queued control frames whenever no one else is writing; runs on
  // its own thread until the session ends.
  void FlushLoop() {
    for (;;) {
      std::string out;
      {
        std::unique_lock<std::mutex> l(write_mu_);
        write_cv_.wait(l, [this] { return broken_ || (!writing_ && !control_.empty()); });
        if (broken_) return;
        writing_ = true;
        out.swap(control_);
      }
      EndWrite(SendAll(fd_, out.data(), out.size()));
    }
  }

  // Says go-away, gives queued frames a moment to go out, and shuts the
  // connection: no frame follows, and the reader loop ends.
  void Shutdown(uint32_t code = mux::kNormal) {
    Control(Header{.type = mux::kGoAway, .length = code});
    std::unique_lock<std::mutex> l(write_mu_);
    write_cv_.wait_for(l, std::chrono::milliseconds(200),
                       [this] { return broken_ || (!writing_ && control_.empty()); });
    broken_ = true;
    write_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
  }

  void StreamDone(const MuxStream* stream) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = streams_.find(stream->id());
    if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
  }

 private:
  void Run();
  enum class Step { kOk, kProtocolError, kClosed };
  Step HandleStreamFrame(const Header& h);
  // Accepts or refuses a stream the peer opens; false on a protocol error.
  bool OpenStream(uint32_t id);
  bool Discard(uint32_t n) {
    char buf[16384];
    while (n > 0) {
      uint32_t k = std::min<uint32_t>(n, sizeof(buf));
      if (!ReadFull(fd_, buf, k)) return false;
      n -= k;
    }
    return true;
  }

  // Ends a send begun under `writing_`; a failed send breaks the session.
  void EndWrite(bool ok) {
    std::lock_guard<std::mutex> l(write_mu_);
    writing_ = false;
    if (!ok && !broken_) {
      broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    write_cv_.notify_all();
  }

  // Serves a new stream over local connection `sock`, announcing it with a
  // window update carrying `flags` (SYN or ACK); false when that failed or
  // its threads could not be started (the stream is then reset).
  bool StartStream(uint32_t id, int sock, uint16_t flags, bool from_reader);

  const int fd_;
  mux::ThreadGroup* const threads_;
  const MuxServer::Dialer dial_;
  const size_t max_streams_;

  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;  // someone is sending; guarded by write_mu_
  bool broken_ = false;   // guarded by write_mu_
  std::string control_;   // queued control frames; guarded by write_mu_

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<MuxStream>> streams_;
  uint32_t next_id_;  // for streams opened from this side
  bool remote_go_away_ = false;
  bool ended_ = false;

  std::vector<char> payload_;
};

void MuxStream::Abort() {
  if (IsReset()) return;
  Reset();
  session_->Write(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id_});
}

void MuxStream::SendCredit(uint32_t credit) {
  if (!session_->Write(Header{.type = mux::kWindowUpdate, .stream_id = id_, .length = credit})) {
    Reset();
  }
}

void MuxStream::CopyIn() {
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return reset_ || remote_fin_ || !inbound_.empty(); });
      if (reset_) return;
      if (inbound_.empty()) {
        // The peer is done sending and everything is delivered.
        ::shutdown(sock_, SHUT_WR);
        return;
      }
      chunk.swap(inbound_);
      inbound_.clear();
      copying_in_ = true;
    }
    if (!SendAll(sock_, chunk.data(), chunk.size())) {
      Abort();
      return;
    }
    uint32_t credit;
    {
      std::lock_guard<std::mutex> l(mu_);
      copying_in_ = false;
      credit = Delivered(static_cast<uint32_t>(chunk.size()));
    }
    if (credit > 0) SendCredit(credit);
  }
}

void MuxStream::CopyOut() {
  std::vector<char> buf(mux::kInitialWindow);
  for (;;) {
    ssize_t n = ::read(sock_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      if (!IsReset()) {
        session_->Write(Header{.type = mux::kWindowUpdate, .flags = mux::kFin, .stream_id = id_});
      }
      return;
    }
    if (n < 0) {
      Abort();
      return;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      uint32_t k;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return reset_ || send_window_ > 0; });
        if (reset_) return;
        k = static_cast<uint32_t>(std::min<uint64_t>(
            {static_cast<size_t>(n) - off, send_window_, mux::kMaxDataFrame}));
        send_window_ -= k;
      }
      if (!session_->Write(Header{.type = mux::kData, .stream_id = id_, .length = k},
                           buf.data() + off)) {
        Reset();
        return;
      }
      off += k;
    }
  }
}

void MuxStream::CopierDone() {
  bool last;
  {
    std::lock_guard<std::mutex> l(mu_);
    last = --copiers_ == 0;
  }
  if (last) session_->StreamDone(this);
}

bool MuxSession::StartStream(uint32_t id, int sock, uint16_t flags, bool from_reader) {
  auto stream = std::make_shared<MuxStream>(shared_from_this(), id, sock);
  {
    std::lock_guard<std::mutex> l(mu_);
    streams_[id] = stream;
  }
  // Registered first, so an answer can never arrive for an unknown stream;
  // copying starts only after the opening frame has gone out.
  const Header opening{.type = mux::kWindowUpdate, .flags = flags, .stream_id = id};
  if (from_reader) {
    Control(opening);
  } else if (!Write(opening)) {
    stream->Reset();
    stream->CopierDone();
    stream->CopierDone();
    return false;
  }
  int started = 0;
  if (threads_->Spawn([stream] {
        stream->CopyIn();
        stream->CopierDone();
      })) {
    ++started;
  }
  if (threads_->Spawn([stream] {
        stream->CopyOut();
        stream->CopierDone();
      })) {
    ++started;
  }
  if (started == 2) return true;
  // Out of threads: the stream cannot be served.
  stream->Reset();
  Control(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id});
  for (; started < 2; ++started) stream->CopierDone();
  return false;
}

bool MuxSession::OpenStream(uint32_t id) {
  bool refuse;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (streams_.count(id) != 0) return false;  // a second SYN for a live stream
    refuse = !dial_ || remote_go_away_ || ended_ || streams_.size() >= max_streams_;
  }
  if (refuse) {
    Control(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id});
  } else if (Result<int> sock = dial_(); !sock.ok()) {
    Control(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id});
  } else {
    StartStream(id, *sock, mux::kAck, true);
  }
  return true;
}

Result<int> MuxSession::Open(int sock) {
  uint32_t id = 0;
  Error err;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (remote_go_away_ || ended_) {
      err = Error::New("session shutdown");
    } else if (streams_.size() >= max_streams_) {
      err = Error::New("too many open streams");
    } else if (next_id_ > UINT32_MAX - 2) {
      err = Error::New("stream IDs exhausted");
    } else {
      id = next_id_;
      next_id_ += 2;
    }
  }
  int pair[2] = {-1, sock};
  if (!err && sock < 0 && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    err = Errno("socketpair");
  }
  if (err) {
    if (sock >= 0) ::close(sock);
    return err;
  }
  if (!StartStream(id, pair[1], mux::kSyn, false)) {
    if (pair[0] >= 0) ::close(pair[0]);
    return Error::New("cannot open a stream");
  }
  return pair[0];
}

MuxSession::Step MuxSession::HandleStreamFrame(const Header& h) {
  if ((h.flags & mux::kSyn) != 0) {
    if (h.stream_id == 0 || !OpenStream(h.stream_id)) return Step::kProtocolError;
  }
  std::shared_ptr<MuxStream> s;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  }
  if (h.type == mux::kData) {
    MuxStream::Admission admission = s ? s->Admit(h.length) : MuxStream::Admission::kDrop;
    if (admission == MuxStream::Admission::kOverrun) return Step::kProtocolError;
    if (admission == MuxStream::Admission::kDrop) {
      if (!Discard(h.length)) return Step::kClosed;
    } else {
      payload_.resize(h.length);  // at most one window
      if (!ReadFull(fd_, payload_.data(), h.length)) return Step::kClosed;
      if (uint32_t credit = s->Deliver(payload_.data(), h.length); credit > 0) {
        Control(Header{.type = mux::kWindowUpdate, .stream_id = h.stream_id, .length = credit});
      }
    }
  } else if (s != nullptr) {
    s->AddSendWindow(h.length);
  }
  if (s != nullptr) {
    if ((h.flags & mux::kFin) != 0) s->RemoteFin();
    if ((h.flags & mux::kRst) != 0) {
      // Gone at once for the peer: its slot is free for a new stream even
      // before the copiers have wound down.
      s->Reset();
      StreamDone(s.get());
    }
  }
  return Step::kOk;
}

// The reader loop; returns when the connection ends or breaks the protocol.
void MuxSession::Run() {
  uint8_t head[mux::kHeaderSize];
  Step step = Step::kClosed;
  while (ReadFull(fd_, head, sizeof(head))) {
    Header h = mux::DecodeHeader(head);
    if (h.version != mux::kVersion) {
      step = Step::kProtocolError;
      break;
    }
    switch (h.type) {
      case mux::kData:
      case mux::kWindowUpdate:
        step = HandleStreamFrame(h);
        break;
      case mux::kPing:
        if ((h.flags & mux::kSyn) != 0) {
          Control(Header{.type = mux::kPing, .flags = mux::kAck, .length = h.length});
        }
        step = Step::kOk;
        break;
      case mux::kGoAway: {
        // No new streams from here on; the open ones finish.
        std::lock_guard<std::mutex> l(mu_);
        remote_go_away_ = true;
        step = Step::kOk;
        break;
      }
      default:
        step = Step::kProtocolError;
    }
    if (step != Step::kOk) break;
  }
  if (step == Step::kProtocolError) Shutdown(mux::kProtocolError);

  std::map<uint32_t, std::shared_ptr<MuxStream>> streams;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->Reset();
  {
    std::lock_guard<std::mutex> l(write_mu_);
    broken_ = true;
    write_cv_.notify_all();
  }
  ::shutdown(fd_, SHUT_RDWR);
}

namespace mux {

bool ThreadGroup::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    ++count_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // drop what the task holds before Wait may return
      std::lock_guard<std::mutex> l(mu_);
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
  if (::pipe2(server->wake_fd_, O_CLOEXEC) != 0) return Errno("pipe");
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
      sessions_.remove_if([](const std::weak_ptr<MuxSession>& w) { return w.expired(); });
      if (closed_ || sessions_.size() >= options_.max_sessions) {
        ::close(fd);
        return;
      }
      session = std::make_shared<MuxSession>(fd, &threads_, dial_,
                                             options_.max_streams_per_session, false);
      sessions_.push_back(session);
    }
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
  client->session_ = std::make_shared<MuxSession>(fd, &client->threads_, nullptr, max_streams, true);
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
  if (wake_fd_[0] < 0 && ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    ::close(listen_fd);
    return Errno("pipe");
  }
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
