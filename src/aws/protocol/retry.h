// The AWS SDKs' standard retry mode: which failures are retried, how long
// to wait, and the retry quota shared by all calls of one client.
//
// Thread-safety: a RetryQuota is safe for concurrent use.
#ifndef VT_AWS_PROTOCOL_RETRY_H_
#define VT_AWS_PROTOCOL_RETRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "aws/config.h"
#include "core/error.h"

namespace vt::aws {

// How a failed attempt may be retried.
enum class RetryClass {
  kNo,         // a final answer
  kThrottle,   // throttling: retry with back-off
  kTransient,  // 5xx and transient codes: retry with back-off
  kTimeout,    // connection failures, resets, timeouts: retry, costs more
};

// Marks `err` as final: ClassifyRetry gives kNo for it.
Error NoRetry(Error err);

// The class of an attempt's error. A cancelled or expired context is never
// retried.
RetryClass ClassifyRetry(const Error& err);

// Full-jitter exponential back-off before retry number `attempt` (from 1):
// random01 * min(max_backoff, base * 2^(attempt-1)), with a base of 500 ms
// after throttling and 100 ms otherwise.
std::chrono::nanoseconds Backoff(int attempt, RetryClass cls, std::chrono::nanoseconds max_backoff,
                                 double random01);

class RetryQuota {
 public:
  explicit RetryQuota(const RetryOptions& opts) : opts_(opts), tokens_(opts.quota_capacity) {}
  // Takes the cost of one retry; false (and nothing taken) when the bucket
  // holds too few tokens.
  bool Acquire(RetryClass cls, int* taken);
  // Returns `amount` tokens, up to the capacity.
  void Release(int amount);
  int available() const { return tokens_.load(std::memory_order_relaxed); }

 private:
  RetryOptions opts_;
  std::atomic<int> tokens_;
};

}  // namespace vt::aws

#endif  // VT_AWS_PROTOCOL_RETRY_H_
