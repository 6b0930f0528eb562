/*
 * Decides whether a failed attempt may be retried, how long to wait and whether the client can
 * afford it. Transport::Invoke passes the class from ClassifyRetry to Acquire, which prices the
 * retry, and to Backoff, which picks the base delay.
 */
#include "aws/protocol/retry.h"

#include <algorithm>
#include <cmath>

#include "aws/protocol/error.h"
#include "core/error_source.h"

namespace vt::aws {

namespace {

// Unwrap exposes the wrapped error, so Is and As still reach the cause through this marker.
class NoRetryError final : public ErrorImpl {
 public:
  explicit NoRetryError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  std::vector<Error> Unwrap() const override { return {err_}; }

 private:
  Error err_;
};

}  // namespace

Error NoRetry(Error err) { return Error(std::make_shared<NoRetryError>(std::move(err))); }

RetryClass ClassifyRetry(const Error& err) {
  if (!err) return RetryClass::kNo;
  // Tested before the APIError lookup, which could otherwise find a retryable error inside the
  // wrapper.
  if (As<NoRetryError>(err)) return RetryClass::kNo;
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return RetryClass::kNo;
  if (const APIError* api = AsAPIError(err)) {
    if (api->throttling()) return RetryClass::kThrottle;
    return api->retryable() ? RetryClass::kTransient : RetryClass::kNo;
  }
  // Failures below the protocol: refused or reset connections, truncated
  // answers, timeouts of the HTTP client. A certificate the client does not
  // trust or a host name that does not exist will not get better.
  if (As<TlsCertErrorImpl>(err)) return RetryClass::kNo;
  if (const DnsErrorImpl* dns = As<DnsErrorImpl>(err); dns && dns->not_found())
    return RetryClass::kNo;
  return RetryClass::kTimeout;
}

std::chrono::nanoseconds Backoff(int attempt, RetryClass cls, std::chrono::nanoseconds max_backoff,
                                 double random01) {
  using std::chrono::nanoseconds;
  const double base_ns = cls == RetryClass::kThrottle ? 500e6 : 100e6;
  // Attempt 3 of a transient failure has a ceiling of 100 ms * 4 = 400 ms, or max_backoff if that
  // is less; a random01 of 0.5 then waits 200 ms. Working in double keeps a large attempt number
  // from overflowing before the cap applies.
  const double ceiling = std::min(static_cast<double>(max_backoff.count()),
                                  base_ns * std::ldexp(1.0, std::max(0, attempt - 1)));
  return nanoseconds(static_cast<int64_t>(std::clamp(random01, 0.0, 1.0) * ceiling));
}

bool RetryQuota::Acquire(RetryClass cls, int* taken) {
  const int cost = cls == RetryClass::kTimeout ? opts_.timeout_cost : opts_.retry_cost;
  int cur = tokens_.load(std::memory_order_relaxed);
  while (true) {
    if (cur < cost) return false;
    // A failed exchange reloads cur, so the balance is checked again before the next try and
    // racing calls cannot overdraw it.
    if (tokens_.compare_exchange_weak(cur, cur - cost, std::memory_order_relaxed)) break;
  }
  *taken = cost;
  return true;
}

void RetryQuota::Release(int amount) {
  int cur = tokens_.load(std::memory_order_relaxed);
  while (cur < opts_.quota_capacity) {
    int next = std::min(opts_.quota_capacity, cur + amount);
    if (tokens_.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace vt::aws
