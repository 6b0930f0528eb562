// One multiplexer session (internal to the multiplexer): the frames of one
// connection, the streams they carry and their flow control. MuxServer
// runs one per accepted connection, MuxClient one on its connection.
//
// Thread-safety: every public method may be called from any thread; one
// reader thread (Run) handles incoming frames, one flusher thread writes
// queued control frames, and each stream has two copier threads.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_SESSION_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_SESSION_H_

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/syscall.h"
#include "sdk/transport/grpcplugin/mux.h"

namespace vt::grpcplugin {

class MuxStream;
using mux::Header;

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
      write_cv_.wait(l, [this] { return !writing_ || broken_ || closing_; });
      if (broken_ || closing_) return false;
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
  void Control(const Header& h) { Enqueue(h, /*last=*/false); }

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
    Enqueue(Header{.type = mux::kGoAway, .length = code}, /*last=*/true);
    std::unique_lock<std::mutex> l(write_mu_);
    write_cv_.wait_for(l, std::chrono::milliseconds(200),
                       [this] { return broken_ || (!writing_ && control_.empty()); });
    broken_ = true;
    write_cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Forgets `stream` once both of its copiers ended.
  void StreamDone(const MuxStream* stream);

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

  // Queues a control frame (see Control). With `last`, the frame is the
  // session's final one: the frames queued before it still go out, any
  // frame offered after it is dropped, and writers waiting for their turn
  // give up instead of sending data behind it.
  void Enqueue(const Header& h, bool last) {
    uint8_t head[mux::kHeaderSize];
    mux::EncodeHeader(h, head);
    std::string out;
    {
      std::lock_guard<std::mutex> l(write_mu_);
      if (broken_ || closing_) return;
      control_.append(reinterpret_cast<char*>(head), sizeof(head));
      if (last) {
        closing_ = true;
        write_cv_.notify_all();
      }
      if (writing_) return;
      writing_ = true;
      out.swap(control_);
    }
    ssize_t w = RetryOnEintr(
        [&] { return ::send(fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    bool ok = w >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
    size_t sent = w > 0 ? static_cast<size_t>(w) : 0;
    {
      std::lock_guard<std::mutex> l(write_mu_);
      // What did not go out stays first in line.
      if (ok && sent < out.size()) control_.insert(0, out, sent);
    }
    EndWrite(ok);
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
  bool closing_ = false;  // the final frame is queued; guarded by write_mu_
  std::string control_;   // queued control frames; guarded by write_mu_

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<MuxStream>> streams_;
  uint32_t next_id_;  // for streams opened from this side
  bool remote_go_away_ = false;
  bool ended_ = false;

  std::vector<char> payload_;
};

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_MUX_SESSION_H_
