/*
 * Exercises the stream multiplexer over real Unix sockets, from header bytes up to whole sessions.
 * Most tests send raw frames from a Peer to a MuxServer, which opens a connection to an EchoServer
 * for an accepted stream; the echoed bytes come back as data frames, so one exchange covers both
 * directions. The fixture keeps the two servers and the temporary directory holding their sockets.
 * Peer reads frames strictly in arrival order and keeps nothing it skips, so the order of reads in
 * a test matters. The last test replaces Peer with MuxClient and uses plain descriptors.
 */
#include "sdk/transport/grpcplugin/mux.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

namespace vt::grpcplugin {
namespace {

using mux::Header;

// A Unix-socket server that echoes every connection until its end.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) {
    listen_fd_ = *ListenUnix(path);
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        // The destructor's shutdown of the listening socket makes the blocked accept fail, which
        // is how this loop ends.
        if (fd < 0) return;
        workers_.emplace_back([this, fd] {
          char buf[8192];
          for (;;) {
            ssize_t n = ::read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            // A short send counts as a failure and ends the connection. MSG_NOSIGNAL turns a write
            // to a closed socket into an error instead of a SIGPIPE that would kill the test
            // process.
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::close(fd);
          // Counted after the close, so a test that sees the new value knows the descriptor is
          // already gone.
          ++closed_;
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The acceptor must be joined first: it is the thread that appends to workers_, so only
    // afterwards can the list be walked. Each worker ends when its connection does, so this blocks
    // while the other side keeps one open.
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listen_fd_);
  }
  int closed() const { return closed_; }

 private:
  int listen_fd_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Atomic because the workers increment it while the test thread polls it.
  std::atomic<int> closed_{0};
};

// The payload is filled for data frames only. In other frames h.length is a value, such as window
// credit or a ping number, and no bytes follow.
struct Frame {
  Header h;
  std::string payload;
};

// The connecting side of a session, speaking raw frames.
class Peer {
 public:
  explicit Peer(const std::string& path) : fd_(*DialUnix(path)) {}
  ~Peer() { ::close(fd_); }

  // A non-empty payload overrides h.length, so "hello" gives 5. With an empty one the caller's
  // length stands, which lets a test announce data that it never sends.
  void Send(Header h, std::string_view payload = {}) {
    if (!payload.empty()) h.length = static_cast<uint32_t>(payload.size());
    std::string bytes(mux::kHeaderSize, '\0');
    mux::EncodeHeader(h, reinterpret_cast<uint8_t*>(bytes.data()));
    bytes.append(payload);
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void SendData(uint32_t id, std::string_view payload, uint16_t flags = 0) {
    Send(Header{.type = mux::kData, .flags = flags, .stream_id = id}, payload);
  }

  // The next frame; nothing at the end of the connection or after
  // `timeout_ms` without one.
  std::optional<Frame> Next(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout covers only the wait for the first byte; the reads that follow block until the
    // frame is complete or the connection ends. A hang-up also makes poll return 1, and ReadFull
    // then reports the end.
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    uint8_t head[mux::kHeaderSize];
    if (!ReadFull(head, sizeof(head))) return std::nullopt;
    Frame f{mux::DecodeHeader(head), {}};
    // Only here is the length a byte count. Treating a ping with length 77 the same way would
    // swallow the next 77 bytes of the session.
    if (f.h.type == mux::kData) {
      f.payload.resize(f.h.length);
      if (!ReadFull(f.payload.data(), f.h.length)) return std::nullopt;
    }
    return f;
  }

  // Reads until `want` bytes of data arrived on stream `id`, returning them;
  // window credits for the stream are summed into *credit.
  std::string ReadData(uint32_t id, size_t want, uint64_t* credit = nullptr) {
    std::string got;
    while (got.size() < want) {
      std::optional<Frame> f = Next();
      if (!f) break;
      // Frames of other streams are lost here, so a caller must not expect to read them later.
      if (f->h.stream_id != id) continue;
      if (f->h.type == mux::kData) {
        EXPECT_LE(f->payload.size(), mux::kMaxDataFrame);
        got += f->payload;
      }
      if (f->h.type == mux::kWindowUpdate && credit != nullptr) *credit += f->h.length;
    }
    return got;
  }

  // True only for an orderly end. A timeout, an error or a waiting byte gives false, and MSG_PEEK
  // leaves such a byte in place for Next.
  bool AtEnd(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
  }

 private:
  // A stream socket may return fewer bytes than asked for, hence the loop. An end in the middle
  // gives false; n == 0 succeeds without reading.
  bool ReadFull(void* buf, size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_;
};

class MuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vt-mux-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    echo_ = std::make_unique<EchoServer>(dir_ + "/echo");
  }
  // The multiplexer goes first: the EchoServer destructor waits for its workers, and they wait for
  // the connections that the multiplexer holds.
  void TearDown() override {
    server_.reset();
    echo_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string StartServer(MuxServer::Options options = {}) {
    std::string path = dir_ + "/mux";
    std::string echo = dir_ + "/echo";
    // The callback runs when streams open, after this function has returned, so it holds its own
    // copy of the path. The socket is already listening on return, so a Peer can connect at once.
    auto server = MuxServer::Start(
        *ListenUnix(path), [echo]() -> Result<int> { return DialUnix(echo); }, options);
    // The fatal ASSERT form needs a function returning void, so this one uses EXPECT.
    EXPECT_TRUE(server.ok());
    server_ = std::move(*server);
    return path;
  }

  static Header Syn(uint32_t id) {
    return Header{.type = mux::kWindowUpdate, .flags = mux::kSyn, .stream_id = id};
  }

  std::string dir_;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<MuxServer> server_;
};

TEST(MuxHeaderTest, BigEndianLayout) {
  Header h{.version = 0,
           .type = mux::kWindowUpdate,
           .flags = mux::kSyn | mux::kFin,
           .stream_id = 0x01020304,
           .length = 0xA0B0C0D0};
  uint8_t out[mux::kHeaderSize];
  mux::EncodeHeader(h, out);
  // One byte each for version and type, two for the flags (SYN and FIN together are 0x0005), then
  // four for the stream id and four for the length: 12 in all.
  const uint8_t want[] = {0, 1, 0, 5, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + 12), std::vector<uint8_t>(want, want + 12));
  EXPECT_EQ(mux::DecodeHeader(out), h);
}

TEST_F(MuxTest, StreamsAreAcceptedEchoedAndClosed) {
  Peer peer(StartServer());
  // SYN may travel on a data frame together with the first bytes.
  peer.SendData(1, "hello", mux::kSyn);
  std::optional<Frame> ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h, (Header{.type = mux::kWindowUpdate, .flags = mux::kAck, .stream_id = 1}));
  EXPECT_EQ(peer.ReadData(1, 5), "hello");

  // A second stream on the same session is independent.
  peer.Send(Syn(3));
  peer.SendData(3, "other");
  // The acknowledgement of stream 3 is skipped inside ReadData, being a window update and not
  // data.
  EXPECT_EQ(peer.ReadData(3, 5), "other");
  peer.SendData(1, " again");
  EXPECT_EQ(peer.ReadData(1, 6), " again");

  peer.Send(Header{.type = mux::kPing, .flags = mux::kSyn, .length = 77});
  // The very next frame must be the pong, so the few bytes echoed so far must not have caused a
  // window update.
  std::optional<Frame> pong = peer.Next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->h, (Header{.type = mux::kPing, .flags = mux::kAck, .length = 77}));

  // Half-closing stream 1 ends the local connection's input; the echo
  // server then closes, which comes back as our FIN.
  peer.SendData(1, "", mux::kFin);
  std::optional<Frame> fin = peer.Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->h, (Header{.type = mux::kWindowUpdate, .flags = mux::kFin, .stream_id = 1}));
  peer.SendData(3, "still", 0);
  EXPECT_EQ(peer.ReadData(3, 5), "still");
}

TEST_F(MuxTest, FlowControlBothWays) {
  Peer peer(StartServer());
  std::string sent;
  // The pattern repeats only every 256 bytes, as 7 and 256 share no factor, so neighbouring bytes
  // differ and a dropped or doubled one shows.
  for (size_t i = 0; i < 2 * mux::kInitialWindow; ++i) sent.push_back(static_cast<char>(i * 7));
  const std::string_view first(sent.data(), mux::kInitialWindow);
  const std::string_view second(sent.data() + mux::kInitialWindow, mux::kInitialWindow);

  // A whole window at once is allowed; it comes back whole (our window for
  // the server's data is also one window) and is credited back to us.
  peer.Send(Syn(1));
  for (size_t off = 0; off < first.size(); off += 16384) peer.SendData(1, first.substr(off, 16384));
  uint64_t credit = 0;
  EXPECT_EQ(peer.ReadData(1, first.size(), &credit), first);
  // ReadData stops at the last data byte, and credit may come later. At least half a window must
  // return, or Next times out and the test fails.
  while (credit < mux::kInitialWindow / 2) {
    std::optional<Frame> f = peer.Next();
    ASSERT_TRUE(f);
    if (f->h.type == mux::kWindowUpdate && f->h.stream_id == 1) credit += f->h.length;
  }
  // Credit beyond what was sent would be wrong, and it would also run past the end of `second`
  // below.
  ASSERT_LE(credit, mux::kInitialWindow);

  // With our window used up the server must hold the echo back until we
  // grant more.
  for (size_t off = 0; off < credit; off += 16384) {
    peer.SendData(1, second.substr(off, std::min<size_t>(16384, credit - off)));
  }
  // Runs until 300 ms pass without a frame. Further window updates are fine, data is not.
  for (std::optional<Frame> f; (f = peer.Next(300));) {
    ASSERT_NE(f->h.type, mux::kData) << "data sent beyond the window";
  }
  peer.Send(Header{.type = mux::kWindowUpdate, .stream_id = 1, .length = mux::kInitialWindow});
  EXPECT_EQ(peer.ReadData(1, credit), second.substr(0, credit));
}

TEST_F(MuxTest, ProtocolErrorsEndOnlyTheirSession) {
  std::string path = StartServer();
  Peer healthy(path);
  healthy.Send(Syn(1));
  ASSERT_TRUE(healthy.Next());

  struct Case {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
  };
  // The last case sends only a header, since Send keeps the given length when the payload is
  // empty. The server therefore has to reject it from the announced length alone.
  const std::vector<Case> cases = {
      {"unknown version", {{Header{.version = 1, .type = mux::kPing, .flags = mux::kSyn}, ""}}},
      {"unknown type", {{Header{.type = 9}, ""}}},
      {"stream id zero", {{Syn(0), ""}}},
      {"second SYN for a live stream", {{Syn(1), ""}, {Syn(1), ""}}},
      {"data beyond the window",
       {{Syn(1), ""},
        {Header{.type = mux::kData, .stream_id = 1, .length = mux::kInitialWindow + 1}, ""}}},
  };
  for (const Case& c : cases) {
    Peer peer(path);
    for (const auto& [h, payload] : c.frames) peer.Send(h, payload);
    // Acknowledgements may precede the go-away frame, so only the final frame is compared.
    std::optional<Frame> last;
    while (std::optional<Frame> f = peer.Next()) last = f;
    ASSERT_TRUE(last) << c.name;
    EXPECT_EQ(last->h, (Header{.type = mux::kGoAway, .length = mux::kProtocolError})) << c.name;
    // The loop above also stops on a timeout; this check tells a closed connection from a silent
    // one.
    EXPECT_TRUE(peer.AtEnd()) << c.name;
  }

  // Stream 1 of this session shares its id with streams in the failed ones, yet must be untouched.
  healthy.SendData(1, "alive");
  EXPECT_EQ(healthy.ReadData(1, 5), "alive");
}

TEST_F(MuxTest, RefusedStreamsAndResets) {
  MuxServer::Options options;
  options.max_streams_per_session = 1;
  Peer peer(StartServer(options));
  peer.Send(Syn(1));
  ASSERT_TRUE(peer.Next());
  peer.SendData(3, "too many", mux::kSyn);
  std::optional<Frame> refused = peer.Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->h, (Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = 3}));
  // Frames for the refused stream are dropped and the session goes on.
  peer.SendData(3, "ignored");
  peer.SendData(1, "served");
  EXPECT_EQ(peer.ReadData(1, 6), "served");

  // A reset ends the local connection and frees the slot.
  peer.Send(Header{.type = mux::kWindowUpdate, .flags = mux::kRst, .stream_id = 1});
  // Waits up to 500 × 10 ms = 5 s, as the reset reaches the echo server asynchronously.
  for (int i = 0; i < 500 && echo_->closed() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(echo_->closed(), 1);
  // With a limit of one, stream 5 can be accepted only if the reset released the slot of stream 1.
  peer.Send(Syn(5));
  std::optional<Frame> ack = peer.Next();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->h.flags, mux::kAck);
  EXPECT_EQ(ack->h.stream_id, 5u);
}

TEST_F(MuxTest, DialFailureRefusesTheStream) {
  std::string path = dir_ + "/mux";
  auto server =
      MuxServer::Start(*ListenUnix(path), []() -> Result<int> { return Error::New("no backend"); });
  ASSERT_TRUE(server.ok());
  Peer peer(path);
  peer.Send(Syn(1));
  std::optional<Frame> f = peer.Next();
  ASSERT_TRUE(f);
  // This is the first frame read, so the server must not acknowledge a stream before its dial has
  // succeeded.
  EXPECT_EQ(f->h.flags, mux::kRst);
}

TEST_F(MuxTest, CloseSaysGoAwayAndStopsEverything) {
  std::string path = StartServer();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<Peer>(path));
    peers.back()->Send(Syn(1));
    ASSERT_TRUE(peers.back()->Next());
  }
  // Streams busy in both directions while the server closes.
  std::vector<std::thread> writers;
  for (auto& p : peers) {
    writers.emplace_back([&p] {
      for (int i = 0; i < 50; ++i) p->SendData(1, std::string(1000, 'z'));
    });
  }
  // Writing must be over before Close, because a send on a closed connection would fail the check
  // in Send. The echoes, which nobody has read yet, may still be on their way.
  for (std::thread& t : writers) t.join();
  server_->Close();
  for (auto& p : peers) {
    // Echoed data and window updates may come before the go-away frame, so the loop drains them.
    std::optional<Frame> last;
    while (std::optional<Frame> f = p->Next()) last = f;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->h, (Header{.type = mux::kGoAway, .length = mux::kNormal}));
  }
  server_->Close();  // again: nothing happens
}

TEST_F(MuxTest, ManyStreamsConcurrently) {
  Peer peer(StartServer());
  constexpr int kStreams = 16;
  // Odd ids 1 to 31, which makes 16 streams.
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) peer.Send(Syn(id));
  for (int round = 0; round < 20; ++round) {
    for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
      peer.SendData(id, std::to_string(id) + ":" + std::to_string(round) + ";");
    }
  }
  std::map<uint32_t, std::string> got;
  // Total bytes over all streams: rounds 0 to 9 add 75 each and rounds 10 to 19 add 91 each, 1660
  // together. Counting bytes avoids assuming how the echo is cut into frames.
  size_t want = 0;
  for (int round = 0; round < 20; ++round) {
    for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
      want += (std::to_string(id) + ":" + std::to_string(round) + ";").size();
    }
  }
  size_t total = 0;
  while (total < want) {
    std::optional<Frame> f = peer.Next();
    ASSERT_TRUE(f);
    if (f->h.type != mux::kData) continue;
    // Streams may interleave freely, but within one stream the order must hold, which the
    // comparison at the end checks.
    got[f->h.stream_id] += f->payload;
    total += f->payload.size();
  }
  for (uint32_t id = 1; id < 2 * kStreams; id += 2) {
    std::string expect;
    for (int round = 0; round < 20; ++round) {
      expect += std::to_string(id) + ":" + std::to_string(round) + ";";
    }
    EXPECT_EQ(got[id], expect) << id;
  }
}

// Our own connecting side against our server: what the host simulator uses.
TEST_F(MuxTest, ClientStreamsThroughServer) {
  std::string path = StartServer();
  auto client = MuxClient::Start(*DialUnix(path));
  ASSERT_TRUE(client.ok());
  // More than three windows, so a transfer can finish only if credit keeps flowing in both
  // directions.
  std::string big(3 * mux::kInitialWindow + 17, 'b');
  std::vector<std::thread> users;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([&, i] {
      Result<int> fd = (*client)->Open();
      if (!fd.ok()) return;
      // The leading digit makes each stream's message different, so bytes delivered to the wrong
      // stream are noticed.
      std::string msg = std::to_string(i) + big;
      // Writing needs its own thread: the message exceeds the window, so sending it all before
      // reading could stall both sides.
      std::thread writer([&] { ::send(*fd, msg.data(), msg.size(), MSG_NOSIGNAL); });
      std::string got(msg.size(), '\0');
      size_t n = 0;
      while (n < got.size()) {
        ssize_t r = ::read(*fd, got.data() + n, got.size() - n);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
      }
      // The writer must be done before the half-close below, which would cut off the rest of the
      // message.
      writer.join();
      // Our half-close travels as FIN; the echo closes, and so do we.
      ::shutdown(*fd, SHUT_WR);
      char c;
      bool at_end = ::read(*fd, &c, 1) == 0;
      ::close(*fd);
      if (got == msg && at_end) ++ok;
    });
  }
  for (std::thread& t : users) t.join();
  // A user thread that fails returns or skips the increment, so any failure shows up as a count
  // below 4.
  EXPECT_EQ(ok, 4);

  // Once the server is gone, opening fails instead of hanging.
  server_->Close();
  Result<int> late = Error::New("not tried");
  // The client may notice the loss only after a moment, so an early Open can still succeed; such a
  // descriptor is closed and the call repeated for up to 200 × 10 ms = 2 s.
  for (int i = 0; i < 200; ++i) {
    late = (*client)->Open();
    if (!late.ok()) break;
    ::close(*late);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(late.ok());
  (*client)->Close();
}

}  // namespace
}  // namespace vt::grpcplugin
