// The request gate through a real gRPC server: the data service's requests
// are read while they fit the received-bytes budget, and what gRPC answers
// for requests it cannot read is unchanged.
#include <grpc/grpc.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/transport/adapters.h"
#include "sdk/transport/request_budget.h"

namespace vt::transport {
namespace {

// Serves both as the server's receive limit and as the gate's reservation, which have to agree for
// the sums in these tests to hold.
constexpr int64_t kMaxMessage = 2 << 20;

// Answers each query with an error naming its JSON's size, once let go.
// A query whose refId starts with "answer-now" is answered at once with an
// error text as long as its JSON.
class HeldHandler final : public backend::QueryDataHandler {
 public:
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context&, const backend::QueryDataRequest& req) override {
    if (!req.Queries.empty() && req.Queries[0].RefID.rfind("answer-now", 0) == 0) {
      auto resp = backend::NewQueryDataResponse();
      resp->Responses[req.Queries[0].RefID].Error =
          Error::New(std::string(req.Queries[0].JSON.size(), 'e'));
      std::lock_guard<std::mutex> l(mu_);
      ++answered_;
      cv_.notify_all();
      return resp;
    }
    {
      std::unique_lock<std::mutex> l(mu_);
      ++running_;
      most_ = std::max(most_, running_);
      cv_.notify_all();
      cv_.wait(l, [&] { return let_go_ > 0; });
      --let_go_;
      --running_;
    }
    auto resp = backend::NewQueryDataResponse();
    for (const auto& q : req.Queries) {
      resp->Responses[q.RefID].Error = Error::New(std::to_string(q.JSON.size()));
    }
    return resp;
  }

  void AwaitAnswered(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return answered_ == n; });
  }
  void AwaitRunning(int n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return running_ == n; });
  }
  // False when fewer than `n` run after `limit`.
  bool AwaitRunningWithin(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return running_ >= n; });
  }
  int Running() {
    std::lock_guard<std::mutex> l(mu_);
    return running_;
  }
  int Most() {
    std::lock_guard<std::mutex> l(mu_);
    return most_;
  }
  void LetGo(int n) {
    std::lock_guard<std::mutex> l(mu_);
    let_go_ += n;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int most_ = 0;
  int let_go_ = 0;
  int answered_ = 0;
};

class RequestGateTest : public ::testing::Test {
 protected:
  // Received-bytes budget of 4 MiB; a request being read counts as the
  // 2 MiB the server accepts. The large-handler budget is off.
  void SetUp() override { Start(4 << 20, kMaxMessage); }

  void Start(int64_t budget, int64_t max_message) {
    // gRPC stays initialised from one test to the next: its full shutdown
    // when the last server and channel go can wait about 10 s on a timer of
    // its own after a large message.
    static const bool kKeepGrpc = [] {
      grpc_init();
      return true;
    }();
    (void)kKeepGrpc;
    handler_ = std::make_shared<HeldHandler>();
    adapter_ = std::make_unique<DataAdapter>(
        handler_, nullptr, std::make_shared<RequestGate>(budget, max_message, -1));
    grpc::ServerBuilder builder;
    builder.SetMaxReceiveMessageSize(static_cast<int>(max_message));
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(adapter_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    args.SetMaxReceiveMessageSize(-1);
    // A client that does not read an answer keeps it in the server: no
    // window beyond the initial one.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    stub_ = std::make_unique<grpc::GenericStub>(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }
  void TearDown() override {
    handler_->LetGo(1000);
    server_->Shutdown();
  }

  struct Answer {
    grpc::Status status;
    pluginv2::QueryDataResponse response;
  };

  // QueryData with the bytes `body`, as a unary call.
  std::future<Answer> Call(std::string body, std::chrono::milliseconds deadline) {
    return std::async(std::launch::async, [this, body = std::move(body), deadline] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      grpc::Slice slice(body);
      // The generic stub sends these bytes as they are, which allows bodies that are not valid
      // messages.
      grpc::ByteBuffer req(&slice, 1), resp;
      std::promise<grpc::Status> done;
      stub_->UnaryCall(&ctx, "/pluginv2.Data/QueryData", grpc::StubOptions(), &req, &resp,
                       [&](grpc::Status s) { done.set_value(s); });
      Answer a;
      // Waiting here keeps ctx, req, resp and done alive until the callback has run, as it refers
      // to them.
      a.status = done.get_future().get();
      if (a.status.ok()) {
        std::vector<grpc::Slice> slices;
        EXPECT_TRUE(resp.Dump(&slices).ok());
        std::string bytes;
        for (const auto& s : slices)
          bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        EXPECT_TRUE(a.response.ParseFromString(bytes));
      }
      return a;
    });
  }

  // The serialized message is a little larger than json_bytes, since it also holds the refid and
  // the field headers.
  static std::string Query(const std::string& ref, size_t json_bytes) {
    pluginv2::QueryDataRequest req;
    auto* q = req.add_queries();
    q->set_refid(ref);
    q->set_json(std::string(json_bytes, 'x'));
    return req.SerializeAsString();
  }

  // A QueryData call whose request is sent and whose answer is not read
  // until ReadAnswer.
  class UnreadCall {
   public:
    UnreadCall(grpc::GenericStub* stub, const std::string& body) {
      call_ = stub->PrepareCall(&ctx_, "/pluginv2.Data/QueryData", &cq_);
      call_->StartCall(Tag(1));
      Next();
      grpc::Slice slice(body);
      grpc::ByteBuffer req(&slice, 1);
      call_->WriteLast(req, grpc::WriteOptions(), Tag(2));
      Next();
    }
    ~UnreadCall() {
      ctx_.TryCancel();
      cq_.Shutdown();
      void* tag;
      bool ok;
      while (cq_.Next(&tag, &ok)) {
      }
    }
    // The answer's size, once read, and the call's status.
    std::pair<size_t, grpc::Status> ReadAnswer() {
      grpc::ByteBuffer resp;
      call_->Read(&resp, Tag(3));
      const bool read = Next();
      grpc::Status status;
      call_->Finish(&status, Tag(4));
      Next();
      return {read ? resp.Length() : 0, status};
    }

   private:
    static void* Tag(intptr_t i) { return reinterpret_cast<void*>(i); }
    bool Next() {
      void* tag;
      bool ok = false;
      EXPECT_TRUE(cq_.Next(&tag, &ok));
      return ok;
    }
    grpc::ClientContext ctx_;
    grpc::CompletionQueue cq_;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
  };

  // Members are destroyed in reverse order, so the server goes before the adapter registered with
  // it.
  std::shared_ptr<HeldHandler> handler_;
  std::unique_ptr<DataAdapter> adapter_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<grpc::GenericStub> stub_;
};

// Long enough that the deadline plays no part unless a call gets stuck.
constexpr auto kLong = std::chrono::seconds(60);

TEST_F(RequestGateTest, RequestsAreReadWhileTheyFitBesideTheOnesHeld) {
  // 1.5 MiB each: a third would need 3 MiB held + its 2 MiB reservation.
  const size_t size = 3 << 19;
  std::vector<std::future<Answer>> calls;
  // Two reservations of 2 MiB fill the 4 MiB exactly, so two calls may even be read at the same
  // time.
  for (int i = 0; i < 4; ++i) calls.push_back(Call(Query("q" + std::to_string(i), size), kLong));
  handler_->AwaitRunning(2);
  // The other two wait to be read while the first two are held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler_->Running(), 2);
  // When one handler's call ends, about 1.5 MiB stay held, and 1.5 + 2 fits again, so the
  // remaining calls follow one by one.
  handler_->LetGo(4);
  for (int i = 0; i < 4; ++i) {
    Answer a = calls[i].get();
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    // The handler reports the JSON size it saw, which shows that the whole body arrived under the
    // right refid.
    EXPECT_EQ(a.response.responses().at("q" + std::to_string(i)).error(), std::to_string(size));
  }
  // Checked over the whole run, since a third handler could also have slipped in after LetGo.
  EXPECT_EQ(handler_->Most(), 2);
}

// A call's share of the budget is held until its answer has gone out, not
// only until its handler returns: an answer its client does not read stays
// in the server, as large as the request or larger.
TEST_F(RequestGateTest, AnAnswerNotYetSentKeepsItsShare) {
  const size_t size = 3 << 19;
  UnreadCall first(stub_.get(), Query("answer-now", size));
  handler_->AwaitAnswered(1);
  auto a = Call(Query("a", size), kLong);
  auto b = Call(Query("b", size), kLong);
  handler_->AwaitRunning(1);
  // The second waits to be read while the first answer is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(handler_->Running(), 1);
  auto [answer_bytes, status] = first.ReadAnswer();
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(answer_bytes, size);
  handler_->AwaitRunning(2);
  handler_->LetGo(2);
  EXPECT_TRUE(a.get().status.ok());
  EXPECT_TRUE(b.get().status.ok());
}

TEST_F(RequestGateTest, ACallThatEndsWhileWaitingToBeReadLeavesTheLine) {
  const size_t size = 3 << 19;
  auto a = Call(Query("a", size), kLong);
  auto b = Call(Query("b", size), kLong);
  handler_->AwaitRunning(2);
  // Its 10 bytes do not help: until it is read it counts as 2 MiB, and 3 + 2 exceeds 4, so it
  // waits until its deadline passes.
  Answer late = Call(Query("late", 10), std::chrono::milliseconds(300)).get();
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(handler_->Running(), 2) << "the late call's handler ran";
  // Queued while both large requests are still held, this one shows that the ended call does not
  // block those behind it.
  auto next = Call(Query("next", 10), kLong);
  // Three permits, for a, b and next; the late call must not need one.
  handler_->LetGo(3);
  EXPECT_TRUE(a.get().status.ok());
  EXPECT_TRUE(b.get().status.ok());
  Answer n = next.get();
  ASSERT_TRUE(n.status.ok()) << n.status.error_message();
  EXPECT_EQ(n.response.responses().at("next").error(), "10");
}

TEST_F(RequestGateTest, RequestsThatCannotBeReadGetGRPCsStatus) {
  struct Case {
    const char* name;
    std::string body;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"no protobuf message", std::string("\xff\xff\xff\xff", 4), grpc::StatusCode::INTERNAL},
      {"larger than the server accepts", Query("big", kMaxMessage + 10),
       grpc::StatusCode::RESOURCE_EXHAUSTED},
  };
  for (const Case& c : cases) {
    // The calls run one after another, so each status belongs to its own case.
    Answer a = Call(c.body, kLong).get();
    EXPECT_EQ(a.status.error_code(), c.code) << c.name << ": " << a.status.error_message();
  }
  // Neither request reached the handler.
  EXPECT_EQ(handler_->Most(), 0);
  // Neither left bytes behind in the budget: two more fit at once.
  auto x = Call(Query("x", 3 << 19), kLong);
  // Needs 1.5 MiB held plus 2 MiB reserved, 3.5 in all. A leftover reservation of 2 MiB would make
  // that 5.5 and keep the second call waiting.
  auto y = Call(Query("y", 3 << 19), kLong);
  handler_->AwaitRunning(2);
  handler_->LetGo(2);
  EXPECT_TRUE(x.get().status.ok());
  EXPECT_TRUE(y.get().status.ok());
}

// A budget below the largest message the server accepts, as set on purpose
// under a tight memory limit: 8 MiB beside 16 MiB messages.
class SmallBudgetGateTest : public RequestGateTest {
 protected:
  void SetUp() override { Start(8 << 20, 16 << 20); }
};

TEST_F(SmallBudgetGateTest, SmallRequestsAreNotHeldBehindASlowOne) {
  auto slow = Call(Query("slow", 1 << 20), kLong);
  handler_->AwaitRunning(1);
  std::vector<std::future<Answer>> small;
  for (int i = 0; i < 8; ++i) {
    small.push_back(Call(Query("s" + std::to_string(i), 100), std::chrono::seconds(20)));
  }
  // All eight run beside the slow one, which is still held.
  const bool together = handler_->AwaitRunningWithin(9, std::chrono::seconds(15));
  EXPECT_TRUE(together) << handler_->Running()
                        << " handlers ran; the small requests waited behind the slow one";
  handler_->LetGo(9);
  for (int i = 0; i < 8; ++i) {
    Answer a = small[i].get();
    ASSERT_TRUE(a.status.ok()) << a.status.error_message();
    EXPECT_EQ(a.response.responses().at("s" + std::to_string(i)).error(), "100");
  }
  EXPECT_TRUE(slow.get().status.ok());
}

TEST_F(SmallBudgetGateTest, ARequestLargerThanTheBudgetIsServedAndThenGivesItBack) {
  // 12 MiB: more than the budget, less than the server accepts.
  auto big = Call(Query("big", 12 << 20), kLong);
  handler_->AwaitRunning(1);
  // While it is held the budget is spent: a small request waits.
  Answer late = Call(Query("late", 10), std::chrono::milliseconds(500)).get();
  EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  handler_->LetGo(1);
  Answer b = big.get();
  ASSERT_TRUE(b.status.ok()) << b.status.error_message();
  EXPECT_EQ(b.response.responses().at("big").error(), std::to_string(12 << 20));
  // Its bytes went back: a 3 MiB request and a small one are read together.
  auto x = Call(Query("x", 3 << 20), kLong);
  auto y = Call(Query("y", 10), kLong);
  EXPECT_TRUE(handler_->AwaitRunningWithin(2, std::chrono::seconds(15)));
  handler_->LetGo(2);
  EXPECT_TRUE(x.get().status.ok());
  EXPECT_TRUE(y.get().status.ok());
}

}  // namespace
}  // namespace vt::transport
