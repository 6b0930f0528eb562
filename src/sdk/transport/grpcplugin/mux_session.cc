#include "sdk/transport/grpcplugin/mux_session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "core/format.h"
#include "core/syscall.h"

namespace vt::grpcplugin {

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
        ssize_t w =
            RetryOnEintr([&] { return ::send(sock_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL); });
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
    ssize_t n = RetryOnEintr([&] { return ::read(sock_, buf.data(), buf.size()); });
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
        k = static_cast<uint32_t>(
            std::min<uint64_t>({static_cast<size_t>(n) - off, send_window_, mux::kMaxDataFrame}));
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
    err = ErrnoError("socketpair");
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

void MuxSession::StreamDone(const MuxStream* stream) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = streams_.find(stream->id());
  if (it != streams_.end() && it->second.get() == stream) streams_.erase(it);
}

}  // namespace vt::grpcplugin
