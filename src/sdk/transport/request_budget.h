// A byte budget for the handlers of large requests.
//
// A query or resource call whose message is large makes its handler hold a
// few times that size (the request model, copies, a parsed document). So
// that a burst of them does not add all of that up at once, the handler of a
// request of kLargeRequestBytes or more runs only while the sizes of the
// large requests running fit the budget together; the others wait, already
// received and parsed, in arrival order. A request larger than the whole
// budget runs alone. Smaller requests never wait.
//
// Thread-safety: RequestBudget is safe for concurrent use; the interceptors
// share one budget.
#ifndef VT_SDK_TRANSPORT_REQUEST_BUDGET_H_
#define VT_SDK_TRANSPORT_REQUEST_BUDGET_H_

#include <grpcpp/support/server_interceptor.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "core/mutex.h"

namespace vt::transport {

inline constexpr int64_t kLargeRequestBytes = 1 << 20;

class RequestBudget {
 public:
  explicit RequestBudget(int64_t bytes) : budget_(bytes) {}

  // Blocks until `bytes` are admitted, or gives up once `cancelled` says so
  // (asked at least every 100 ms). Returns the bytes taken, to give back
  // with Release: 0 when it gave up.
  int64_t Acquire(int64_t bytes, const std::function<bool()>& cancelled);
  void Release(int64_t bytes);

  // Requests waiting now.
  size_t Waiting();

 private:
  Mutex mu_;
  CondVar cv_;
  const int64_t budget_;
  int64_t in_use_ VT_GUARDED_BY(mu_) = 0;
  std::list<int64_t> waiting_ VT_GUARDED_BY(mu_);  // sizes, first come first
};

// Makes the interceptor factories of one budget of `bytes` for the data and
// resource services of this folder's adapters: QueryData, QueryChunkedData
// and CallResource wait for the budget once their message is received; a
// call that ends (cancelled, deadline) while it waits goes on at once and
// its handler sees why. REQUIRES: bytes > 0.
std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>
RequestBudgetInterceptors(int64_t bytes);

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_REQUEST_BUDGET_H_
