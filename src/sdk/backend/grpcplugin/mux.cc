/*
 * Multiplexes many logical streams over one accepted connection and joins each to its own local
 * connection, obtained from the dialer. The accept loop gives a connection a Session, whose reader
 * thread decodes frames and feeds its Streams; a Stream has two copier threads, one per direction,
 * which send frames through the session's Write. Copiers hold their Stream and a Stream holds its
 * Session, so the descriptors stay open while a thread still uses them. Close stops the accept
 * loop, shuts the sessions and waits for the thread count to reach zero.
 */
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

// Packs the header in big-endian order: version, type, two flag bytes, then stream id and length
// at offsets 4 and 8. A stream id of 258 becomes the bytes 0, 0, 1, 2.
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
  // The bytes are widened to uint32_t before the shift, because a top byte of 0x80 or more shifted
  // by 24 does not fit in an int.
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

// Reads errno, so it must run before any call that may overwrite it; callers therefore build the
// error before they close the descriptor.
Error Errno(std::string_view what) {
  return Errorf("%s: %s", std::string(what), std::string(std::strerror(errno)));
}

// Reads exactly n bytes; false at end of stream or on an error.
bool ReadFull(int fd, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  // For n of 0 the loop is skipped and the result is true, which data frames without a payload
  // rely on.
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

// Sends the buffers in order until none is left. It edits the iovec array to track progress, so
// the caller cannot reuse the array afterwards.
bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(w);
    // Skips the buffers sent in full and trims the one cut midway. With buffers of 12 and 100
    // bytes and 40 sent, the first is dropped, and the second moves on by 28 with 72 left. Empty
    // buffers are skipped too, as 0 >= 0.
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
  // The comparison keeps one byte for the terminating null that the zeroed address supplies; with
  // Linux's 108-byte sun_path the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) {
    return Errorf("unix socket path %q: length must be 1 to %d bytes", path,
                  static_cast<int>(sizeof(addr.sun_path) - 1));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

// The caller owns the returned descriptor. bind fails if the path already exists, and a leftover
// socket file is not removed here.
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
class MuxServer::Stream {
 public:
  // Takes ownership of `sock`, which the destructor closes.
  Stream(std::shared_ptr<Session> session, uint32_t id, int sock)
      : session_(std::move(session)), id_(id), sock_(sock) {}
  ~Stream() { ::close(sock_); }

  uint32_t id() const { return id_; }

  // Takes `n` bytes of the receive window for an incoming data frame; false
  // when the peer overran the window.
  bool TakeWindow(uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    if (n > recv_window_) return false;
    recv_window_ -= n;
    return true;
  }
  // True when incoming data has nowhere to go and is dropped.
  bool Discarding() {
    std::lock_guard<std::mutex> l(mu_);
    return reset_ || remote_fin_;
  }
  void Append(const char* data, size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    // A copier may reset the stream after the reader's Discarding check, so the state is tested
    // again under the lock.
    if (reset_ || remote_fin_) return;
    inbound_.append(data, n);
    cv_.notify_all();
  }
  void AddSendWindow(uint32_t n) {
    std::lock_guard<std::mutex> l(mu_);
    // Added in 64 bits and capped, so a large grant cannot wrap the window round to a small value.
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
      // The first call alone goes on to shut the socket. That shutdown wakes a copier blocked in
      // read or sendmsg, which the condition variable cannot reach.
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
  // Resets the stream and tells the peer, unless it was reset already.
  void Abort();

  std::shared_ptr<Session> session_;
  const uint32_t id_;
  const int sock_;

  std::mutex mu_;
  // Shared by CopyIn, waiting for data, and CopyOut, waiting for window, hence notify_all on a
  // change.
  std::condition_variable cv_;
  std::string inbound_;
  // What the peer may still send: lowered by the reader for incoming data, raised by CopyIn when
  // it returns credit.
  uint32_t recv_window_ = mux::kInitialWindow;
  uint32_t unacked_ = 0;  // written locally, not yet returned to the peer as credit
  uint64_t send_window_ = mux::kInitialWindow;
  bool remote_fin_ = false;
  bool reset_ = false;
  // Copiers still to finish; the one that brings this to 0 removes the stream from its session.
  int copiers_ = 2;
};

class MuxServer::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(MuxServer* server, int fd) : server_(server), fd_(fd) {}
  ~Session() { ::close(fd_); }

  // The reader loop; returns when the connection ends or breaks the protocol.
  void Run();

  // Writes one frame (the payload is `length` bytes for data frames); false
  // when the connection is gone. Frames never interleave.
  bool Write(const Header& h, const char* payload = nullptr) {
    uint8_t head[mux::kHeaderSize];
    mux::EncodeHeader(h, head);
    // Outside data frames `length` is a plain value, such as a credit or a ping's number, so it
    // counts as a size only when a payload is given.
    iovec iov[2] = {{head, sizeof(head)},
                    {const_cast<char*>(payload), payload != nullptr ? h.length : 0}};
    {
      std::unique_lock<std::mutex> l(write_mu_);
      write_cv_.wait(l, [this] { return !writing_; });
      if (broken_) return false;
      // The flag, not the mutex, marks the connection as busy during the send, so Shutdown can
      // give up waiting after a time limit.
      writing_ = true;
    }
    bool ok = SendAll(fd_, iov, 2);
    std::lock_guard<std::mutex> l(write_mu_);
    writing_ = false;
    write_cv_.notify_one();
    if (!ok && !broken_) {
      // Part of a frame may already be out, after which the peer could no longer find the next
      // header. Shutting the connection also ends the reader loop.
      broken_ = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
    return ok;
  }

  // Sends go-away unless the connection has been stuck behind a writer for a
  // while (the peer is not reading), then shuts the connection: no frame
  // follows the go-away, and the reader loop ends.
  void Shutdown() {
    std::unique_lock<std::mutex> l(write_mu_);
    if (write_cv_.wait_for(l, std::chrono::milliseconds(200), [this] { return !writing_; }) &&
        !broken_) {
      uint8_t head[mux::kHeaderSize];
      mux::EncodeHeader(Header{.type = mux::kGoAway, .length = mux::kNormal}, head);
      (void)!::send(fd_, head, sizeof(head), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Set even when the wait timed out; the shutdown that follows makes a stuck send fail.
    broken_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

  void StreamDone(const Stream* stream) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = streams_.find(stream->id());
    // The pointer is compared because a peer may reuse an id right after a reset. The old stream's
    // copiers finish later and must not remove the new stream.
    if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
  }

 private:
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

  MuxServer* const server_;
  const int fd_;

  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool writing_ = false;  // a frame is being sent; guarded by write_mu_
  bool broken_ = false;   // guarded by write_mu_

  // Guards streams_, remote_go_away_ and ended_.
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  bool remote_go_away_ = false;
  bool ended_ = false;

  // Used by the reader thread alone, so it needs no lock; its capacity is reused from frame to
  // frame.
  std::vector<char> payload_;
};

void MuxServer::Stream::Abort() {
  if (IsReset()) return;
  Reset();
  session_->Write(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id_});
}

void MuxServer::Stream::CopyIn() {
  // Reports this copier as finished on whichever path the function returns.
  struct Done {
    Stream* s;
    ~Done() { s->CopierDone(); }
  } done{this};
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [this] { return reset_ || remote_fin_ || !inbound_.empty(); });
      // A reset drops queued data at once, while the peer's FIN ends the loop only after the queue
      // is empty.
      if (reset_) return;
      if (inbound_.empty()) {
        // The peer is done sending and everything is delivered.
        ::shutdown(sock_, SHUT_WR);
        return;
      }
      // Taking the whole queue lets the local write run without the lock, so the reader can go on
      // appending meanwhile.
      chunk.swap(inbound_);
      inbound_.clear();
    }
    if (!SendAll(sock_, chunk.data(), chunk.size())) {
      Abort();
      return;
    }
    uint32_t credit = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Counted after the local write, so a slow local connection holds back the credit and with
      // it the peer.
      unacked_ += static_cast<uint32_t>(chunk.size());
      // Credit is returned in large steps; the peer keeps at least half a
      // window in hand meanwhile, so it never stalls.
      if (unacked_ >= mux::kInitialWindow / 2) {
        credit = unacked_;
        // Raised before the update is sent: the peer may use the credit at once, and TakeWindow
        // would otherwise report its data as an overrun.
        recv_window_ += credit;
        unacked_ = 0;
      }
    }
    if (credit > 0 &&
        !session_->Write(Header{.type = mux::kWindowUpdate, .stream_id = id_, .length = credit})) {
      // Reset rather than Abort, since a failed Write means that no RST frame can reach the peer
      // either.
      Reset();
      return;
    }
  }
}

void MuxServer::Stream::CopyOut() {
  struct Done {
    Stream* s;
    ~Done() { s->CopierDone(); }
  } done{this};
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(sock_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // After a reset the end of input comes from our own shutdown, so no FIN is sent. Otherwise
      // the FIN closes this direction alone, and CopyIn may go on delivering.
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
        // Sends what the window allows and waits for the rest: of 65536 bytes read with a window
        // of 40000, the first frame carries 40000 and the remaining 25536 wait for credit.
        k = static_cast<uint32_t>(std::min<uint64_t>(static_cast<size_t>(n) - off, send_window_));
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

void MuxServer::Stream::CopierDone() {
  bool last;
  {
    std::lock_guard<std::mutex> l(mu_);
    last = --copiers_ == 0;
  }
  if (last) session_->StreamDone(this);
}

bool MuxServer::Session::OpenStream(uint32_t id) {
  bool refuse;
  {
    std::lock_guard<std::mutex> l(mu_);
    // False ends the whole session, whereas a refusal below answers with RST and returns true, so
    // the other streams go on.
    if (streams_.count(id) != 0) return false;  // a second SYN for a live stream
    refuse = remote_go_away_ || ended_ ||
             streams_.size() >= server_->options_.max_streams_per_session;
  }
  if (!refuse) {
    // Dialed without mu_, so copiers that finish meanwhile are not held up in StreamDone. Only the
    // reader thread adds streams, so the id stays free.
    if (Result<int> sock = server_->dial_(); sock.ok()) {
      auto stream = std::make_shared<Stream>(shared_from_this(), id, *sock);
      {
        std::lock_guard<std::mutex> l(mu_);
        // Registered before the copiers start, so that StreamDone finds the entry even if both
        // finish at once.
        streams_[id] = stream;
      }
      // Sent before CopyOut starts, so the peer sees the ACK ahead of any data on the stream.
      Write(Header{.type = mux::kWindowUpdate, .flags = mux::kAck, .stream_id = id});
      int started = 0;
      if (server_->Spawn([stream] { stream->CopyIn(); })) ++started;
      if (server_->Spawn([stream] { stream->CopyOut(); })) ++started;
      if (started < 2) {
        // Out of threads: the stream cannot be served.
        stream->Reset();
        Write(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id});
        // Stands in for the copiers that did not start; otherwise the count would never reach 0.
        for (; started < 2; ++started) stream->CopierDone();
      }
      return true;
    }
  }
  Write(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = id});
  return true;
}

MuxServer::Session::Step MuxServer::Session::HandleStreamFrame(const Header& h) {
  if ((h.flags & mux::kSyn) != 0) {
    if (h.stream_id == 0 || !OpenStream(h.stream_id)) return Step::kProtocolError;
  }
  std::shared_ptr<Stream> s;
  {
    // Looked up after the SYN is handled, so a frame that opens a stream can also carry data or
    // credit for it. A refused stream is not found.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = streams_.find(h.stream_id); it != streams_.end()) s = it->second;
  }
  if (h.type == mux::kData) {
    if (s == nullptr || s->Discarding()) {
      // The payload must be read even when unwanted, or its bytes would be taken for the next
      // header.
      if (!Discard(h.length)) return Step::kClosed;
    } else {
      // Checked before the buffer is resized, so the peer's length field cannot force a larger
      // allocation than the window.
      if (!s->TakeWindow(h.length)) return Step::kProtocolError;
      payload_.resize(h.length);  // at most one window
      if (!ReadFull(fd_, payload_.data(), h.length)) return Step::kClosed;
      s->Append(payload_.data(), h.length);
    }
  } else if (s != nullptr) {
    s->AddSendWindow(h.length);
  }
  if (s != nullptr) {
    // Handled after the payload, because Append drops whatever arrives once the FIN is recorded.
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

void MuxServer::Session::Run() {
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
          // The reply repeats the length field, so the peer can match it to its ping.
          Write(Header{.type = mux::kPing, .flags = mux::kAck, .length = h.length});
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
  // A connection that simply ended gets no go-away; only a breach of the protocol is answered.
  if (step == Step::kProtocolError) {
    Write(Header{.type = mux::kGoAway, .length = mux::kProtocolError});
  }

  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  {
    std::lock_guard<std::mutex> l(mu_);
    ended_ = true;
    // Streams and session own each other, so emptying the map breaks the cycle and lets both be
    // freed once the copiers finish.
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) s->Reset();
  {
    std::lock_guard<std::mutex> l(write_mu_);
    broken_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

MuxServer::MuxServer(int listen_fd, Dialer dial, Options options)
    : listen_fd_(listen_fd), dial_(std::move(dial)), options_(options) {}

Result<std::unique_ptr<MuxServer>> MuxServer::Start(int listen_fd, Dialer dial, Options options) {
  // The server owns listen_fd from here on: if a later step fails, its destructor closes the
  // descriptor.
  std::unique_ptr<MuxServer> server(new MuxServer(listen_fd, std::move(dial), options));
  if (::pipe2(server->wake_fd_, O_CLOEXEC) != 0) return Errno("pipe");
  if (!server->Spawn([p = server.get()] { p->AcceptLoop(); })) {
    return Error::New("cannot start the multiplexer's accept thread");
  }
  return server;
}

bool MuxServer::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counted before the thread exists, so Close cannot see zero while a task is being started.
    ++threads_;
  }
  try {
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // drop what the task holds before Close may return
      std::lock_guard<std::mutex> l(mu_);
      // Notified under the lock, because Close may let the server be destroyed once it sees zero.
      if (--threads_ == 0) threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> l(mu_);
    if (--threads_ == 0) threads_done_.notify_all();
    return false;
  }
  return true;
}

void MuxServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The byte Close writes is never read, so the pipe stays readable and the loop cannot miss it.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // When descriptors or memory run out, the connection stays pending and poll returns at once;
      // the pause keeps the loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    std::shared_ptr<Session> session;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Sessions are held weakly, so ended ones are swept here before the limit is tested.
      sessions_.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
      if (closed_ || sessions_.size() >= options_.max_sessions) {
        ::close(fd);
        continue;
      }
      session = std::make_shared<Session>(this, fd);
      sessions_.push_back(session);
    }
    // If no thread can be started, the last reference goes with this iteration and the Session
    // closes the descriptor.
    Spawn([session] { session->Run(); });
  }
}

void MuxServer::Close() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) {
      closed_ = true;
      // Strong references are collected first so that Shutdown, which may wait 200 ms, runs
      // without mu_.
      for (const std::weak_ptr<Session>& w : sessions_) {
        if (std::shared_ptr<Session> s = w.lock()) live.push_back(std::move(s));
      }
      sessions_.clear();
    }
  }
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
  for (const std::shared_ptr<Session>& s : live) s->Shutdown();
  {
    std::unique_lock<std::mutex> l(mu_);
    // The descriptors below may be closed only after this wait, as the accept loop and the readers
    // use them until they return.
    threads_done_.wait(l, [this] { return threads_ == 0; });
  }
  live.clear();
  std::lock_guard<std::mutex> l(mu_);
  // Set to -1 after closing, so a second Close, such as the destructor's, finds nothing left to
  // close.
  for (int* fd : {&listen_fd_, &wake_fd_[0], &wake_fd_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

MuxServer::~MuxServer() { Close(); }

}  // namespace vt::grpcplugin
