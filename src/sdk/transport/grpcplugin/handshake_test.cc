/*
 * Checks version negotiation and the handshake line as plain string results, the certificate
 * helpers as a round trip through Base64, and StopServer against a live gRPC server on a loopback
 * port. Only the last test uses threads: a client's call is held inside a handler so that the stop
 * has something to wait for. BlockingController's mutex and condition variable put the two threads
 * in order.
 */
#include "sdk/transport/grpcplugin/handshake.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/encoding.h"
#include "sdk/genproto/pluginv2/plugin.grpc.pb.h"
#include "sdk/transport/grpcplugin/serve.h"
#include "sdk/transport/grpcplugin/tls.h"

namespace vt::grpcplugin {
namespace {

TEST(HandshakeTest, VersionChoice) {
  struct Case {
    const char* offered;
    int want;
    std::vector<std::string> invalid;
  };
  // Entries that are not numbers land in `invalid` in their offered order, while one leading plus
  // sign is tolerated: "1,+x,-" reports "+x" and "-", but "+2" reports nothing. The result is 2
  // even where 2 was not offered, as in "1,x,3" or the empty string.
  for (const Case& c : {Case{"1,x,3", 2, {"x"}}, Case{"2", 2, {}}, Case{"", 2, {}},
                        Case{"1,2,3", 2, {}}, Case{"+2", 2, {}}, Case{"1,+x,-", 2, {"+x", "-"}}}) {
    std::vector<std::string> invalid;
    EXPECT_EQ(NegotiateVersion(c.offered, {2}, &invalid), c.want) << c.offered;
    EXPECT_EQ(invalid, c.invalid) << c.offered;
  }
  // The choice follows neither the offered order nor the highest common version: "3,1" against 1,
  // 2 and 3 gives 1. A null `invalid` is accepted.
  EXPECT_EQ(NegotiateVersion("3,1", {1, 2, 3}, nullptr), 1);
}

TEST(HandshakeTest, LineFormat) {
  HandshakeLine h;
  h.network = "unix";
  h.address = "/tmp/plugin1";
  // Without a certificate the line still ends in a separator, leaving that field empty.
  EXPECT_EQ(FormatHandshakeLine(h), "1|2|unix|/tmp/plugin1|grpc|\n");
  h.server_cert = "MIIB";
  h.multiplex_suffix = true;
  EXPECT_EQ(FormatHandshakeLine(h), "1|2|unix|/tmp/plugin1|grpc|MIIB|true\n");
}

TEST(TLSTest, GeneratedCertificateRoundTripsThroughTheHandshakeEncoding) {
  auto cert = GenerateCert();
  ASSERT_TRUE(cert.ok());
  EXPECT_TRUE(ParsesAsCertificates(cert->cert_pem));
  std::string b64 = Base64Encode(cert->cert_der, false);
  // The encoding carries no padding, so Base64Decode has to accept its absence.
  EXPECT_EQ(b64.find('='), std::string::npos);
  auto der = Base64Decode(b64);
  ASSERT_TRUE(der.ok());
  EXPECT_EQ(*der, cert->cert_der);
  EXPECT_EQ(DerToPem(*der), cert->cert_pem);
  EXPECT_FALSE(ParsesAsCertificates("not a certificate"));
}

// A controller whose Shutdown handler blocks until released; when
// `honour_cancel` is set it also returns once its call is cancelled.
class BlockingController final : public plugin::GRPCController::Service {
 public:
  explicit BlockingController(bool honour_cancel) : honour_cancel_(honour_cancel) {}
  grpc::Status Shutdown(grpc::ServerContext* sc, const plugin::Empty*, plugin::Empty*) override {
    std::unique_lock<std::mutex> l(mu_);
    entered_ = true;
    cv_.notify_all();
    // Cancellation does not signal cv_, so the wait is cut to 10 ms and IsCancelled is polled at
    // each wake-up.
    while (!released_ && !(honour_cancel_ && sc->IsCancelled())) {
      cv_.wait_for(l, std::chrono::milliseconds(10));
    }
    return grpc::Status::OK;
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    // The predicate lets this return at once when the handler entered earlier and its notification
    // is already past.
    cv_.wait(l, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  const bool honour_cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// Stopping cancels running calls; a handler that ignores its cancellation
// is not waited for beyond the bound.
TEST(StopServerTest, BoundsTheWaitForHandlers) {
  for (bool honour_cancel : {true, false}) {
    // Never destroyed: an abandoned server keeps using it. The list itself
    // is never destroyed either, so the controllers stay reachable for leak
    // checkers at exit.
    static auto* controllers = new std::vector<BlockingController*>();
    auto* controller = new BlockingController(honour_cancel);
    controllers->push_back(controller);
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, which is known only after BuildAndStart; the client
    // thread copies `port`, so it must be created later.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(controller);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_TRUE(server);
    std::thread client([port] {
      auto stub = plugin::GRPCController::NewStub(grpc::CreateChannel(
          "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      plugin::Empty req, resp;
      (void)stub->Shutdown(&ctx, req, &resp);
    });
    // Stopping before the handler runs would leave no call to wait for, and the result would no
    // longer depend on honour_cancel.
    controller->WaitEntered();
    bool stopped = StopServer(std::move(server), std::chrono::milliseconds(50),
                              std::chrono::milliseconds(500));
    EXPECT_EQ(stopped, honour_cancel);
    // Must follow StopServer: an earlier release would let the handler that ignores cancellation
    // finish in time too.
    controller->Release();
    client.join();
  }
}

}  // namespace
}  // namespace vt::grpcplugin
