// Byte budgets for the requests of queries and resource calls.
//
// A burst of large requests must not hold the sum of their sizes, and a few
// times that, at once. Two budgets bound it:
//
//  - Received bytes. A request is read from its call only when the
//    requests received and not yet answered fit the budget together; until
//    then its bytes stay in the host (gRPC's flow control stops the host
//    sending more than a stream window of an unread request). A request's
//    size is unknown until it is read, so a request being read counts as
//    the largest message the server accepts, or as half the budget when
//    that is less: a budget set below the largest message (a tight memory
//    limit) still lets small requests be read beside the ones held, where
//    counting the whole largest message would admit a request only when
//    nothing else is held. A request larger than its reservation takes the
//    held bytes past the budget until it is answered, and nothing else is
//    read until they fit again. Calls wait their turn to be read in
//    arrival order; when nothing is held, one is always read.
//  - Large handlers. The handler of a request of kLargeRequestBytes or
//    more holds a few times its size (the request model, copies, a parsed
//    document), so it runs only while the large requests running fit this
//    budget together; the others wait, received, in arrival order. A
//    request larger than the whole budget runs alone. Smaller requests
//    never wait for it.
//
// Thread-safety: RequestBudget and RequestGate are safe for concurrent use;
// a RequestGate::Pass belongs to one call.
#ifndef VT_SDK_TRANSPORT_REQUEST_BUDGET_H_
#define VT_SDK_TRANSPORT_REQUEST_BUDGET_H_

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>

#include "core/mutex.h"

namespace vt::transport {

inline constexpr int64_t kLargeRequestBytes = 1 << 20;

// A number of bytes shared out in arrival order.
class RequestBudget {
 public:
  explicit RequestBudget(int64_t bytes) : budget_(bytes) {}

  // Blocks until `bytes` are admitted, or gives up once `cancelled` says so
  // (asked at least every 100 ms, never with the budget's lock held, so it
  // may call into this budget). Returns the bytes taken, to give back with
  // Release: 0 when it gave up.
  int64_t Acquire(int64_t bytes, const std::function<bool()>& cancelled);
  void Release(int64_t bytes);
  // Changes what an admitted holder takes by `delta`, without waiting.
  void Adjust(int64_t delta);

  // Requests waiting now.
  size_t Waiting();

 private:
  Mutex mu_;
  CondVar cv_;
  const int64_t budget_;
  int64_t in_use_ VT_GUARDED_BY(mu_) = 0;
  std::list<int64_t> waiting_ VT_GUARDED_BY(mu_);  // sizes, first come first
};

// The two budgets of one server, shared by the data and resource services.
class RequestGate {
 public:
  // `received`: bytes of requests received and not yet answered;
  // `largest`: the largest message the server accepts, which a request
  // counts for while it is read (half of `received` when that is less);
  // `large`: bytes of large requests whose handlers run at once. A budget
  // that is not positive does not bound anything.
  RequestGate(int64_t received, int64_t largest, int64_t large);

  // What a request counts for while it is read.
  int64_t reserve() const { return reserve_; }

  // One call's share of the budgets, given back when the call's handler
  // has returned.
  class Pass {
   public:
    explicit Pass(RequestGate* gate) : gate_(gate) {}
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    friend class RequestGate;
    RequestGate* const gate_;  // may be null: no budgets
    int64_t received_ = 0;
    int64_t large_ = 0;
  };

  // Reads the one request message of a call whose adapter reads it itself
  // (`stream`: a ServerReaderWriter), once the received bytes allow, and
  // parses it into `message`; then waits for the large-handler budget if
  // the request is large. The statuses of a missing or malformed message
  // are gRPC's own for a request it parses. A call that ends while it waits
  // to be read fails CANCELLED or DEADLINE_EXCEEDED; one that ends while it
  // waits for the handler budget goes on at once, and its handler sees why.
  // `gate` may be null: the request is read at once.
  template <class M, class Stream>
  static grpc::Status Read(RequestGate* gate, grpc::ServerContext* sc, Stream* stream, M* message,
                           Pass* pass);

 private:
  // Waits for a turn to read; false when the call ended first.
  bool Reserve(grpc::ServerContext* sc, Pass* pass);
  // The request read is `bytes`: its reservation becomes its size, and a
  // large request that is to run waits for the handler budget.
  void Received(grpc::ServerContext* sc, int64_t bytes, bool runs, Pass* pass);
  static grpc::Status Ended(grpc::ServerContext* sc);

  const int64_t reserve_;
  RequestBudget received_;
  RequestBudget large_;
  const bool bound_received_;
  const bool bound_large_;
};

template <class M, class Stream>
grpc::Status RequestGate::Read(RequestGate* gate, grpc::ServerContext* sc, Stream* stream,
                               M* message, Pass* pass) {
  if (gate != nullptr && !gate->Reserve(sc, pass)) return Ended(sc);
  grpc::ByteBuffer wire;
  // No message leaves `wire` invalid, which parses to gRPC's own error.
  if (!stream->Read(&wire)) wire.Clear();
  const int64_t bytes = wire.Valid() ? static_cast<int64_t>(wire.Length()) : 0;
  // Parses and then releases the wire bytes.
  grpc::Status st = grpc::GenericDeserialize<grpc::ProtoBufferReader, M>(&wire, message);
  if (gate != nullptr) gate->Received(sc, bytes, st.ok(), pass);
  return st;
}

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_REQUEST_BUDGET_H_
