#include "sdk/transport/request_budget.h"

#include <grpcpp/server_context.h>

#include <chrono>
#include <string_view>

#include "sdk/genproto/pluginv2/backend.pb.h"
#include "sdk/transport/request_message.h"

namespace vt::transport {

int64_t RequestBudget::Acquire(int64_t bytes, const std::function<bool()>& cancelled) {
  MutexLock l(mu_);
  auto me = waiting_.insert(waiting_.end(), bytes);
  for (;;) {
    if (me == waiting_.begin() && (in_use_ == 0 || in_use_ + bytes <= budget_)) {
      waiting_.erase(me);
      in_use_ += bytes;
      // The next in line may fit too.
      cv_.NotifyAll();
      return bytes;
    }
    if (cancelled()) {
      waiting_.erase(me);
      cv_.NotifyAll();
      return 0;
    }
    cv_.WaitFor(mu_, std::chrono::milliseconds(100));
  }
}

void RequestBudget::Release(int64_t bytes) {
  {
    MutexLock l(mu_);
    in_use_ -= bytes;
  }
  cv_.NotifyAll();
}

size_t RequestBudget::Waiting() {
  MutexLock l(mu_);
  return waiting_.size();
}

namespace {

using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;
using grpc::experimental::ServerRpcInfo;

using RequestSizeFunc = int64_t (*)(void* request);

// The received request of a method that the adapters register with
// RequestMessage<M> (data_adapter.cc, resource_adapter.cc): the two lists
// must agree, or the cast below reads the wrong type.
template <class M>
int64_t RequestSize(void* request) {
  return static_cast<int64_t>(static_cast<RequestMessage<M>*>(request)->message.ByteSizeLong());
}

// The methods that carry large bodies.
RequestSizeFunc SizeFuncFor(std::string_view method) {
  if (method == "/pluginv2.Data/QueryData") return &RequestSize<pluginv2::QueryDataRequest>;
  if (method == "/pluginv2.Data/QueryChunkedData") {
    return &RequestSize<pluginv2::QueryChunkedDataRequest>;
  }
  if (method == "/pluginv2.Resource/CallResource") {
    return &RequestSize<pluginv2::CallResourceRequest>;
  }
  return nullptr;
}

// Holds a large request, once parsed, until the budget admits it, and gives
// its bytes back when the call ends (the interceptor lives as long as the
// call).
class BudgetInterceptor final : public grpc::experimental::Interceptor {
 public:
  BudgetInterceptor(RequestBudget* budget, ServerRpcInfo* info, RequestSizeFunc size)
      : budget_(budget), info_(info), size_(size) {}
  ~BudgetInterceptor() override {
    if (taken_ > 0) budget_->Release(taken_);
  }

  void Intercept(InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      // Null when the bytes were no message: nothing runs then.
      if (void* request = methods->GetRecvMessage(); request != nullptr && taken_ == 0) {
        const int64_t bytes = size_(request);
        if (bytes >= kLargeRequestBytes) {
          taken_ =
              budget_->Acquire(bytes, [this] { return info_->server_context()->IsCancelled(); });
        }
      }
    }
    methods->Proceed();
  }

 private:
  RequestBudget* const budget_;
  ServerRpcInfo* const info_;
  const RequestSizeFunc size_;
  int64_t taken_ = 0;
};

class BudgetFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit BudgetFactory(std::shared_ptr<RequestBudget> budget) : budget_(std::move(budget)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(ServerRpcInfo* info) override {
    RequestSizeFunc size = SizeFuncFor(info->method() ? info->method() : "");
    return size ? new BudgetInterceptor(budget_.get(), info, size) : nullptr;
  }

 private:
  std::shared_ptr<RequestBudget> budget_;
};

}  // namespace

std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>
RequestBudgetInterceptors(int64_t bytes) {
  auto budget = std::make_shared<RequestBudget>(bytes);
  return [budget] { return std::make_unique<BudgetFactory>(budget); };
}

}  // namespace vt::transport
