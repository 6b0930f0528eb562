// Transport: sends one AWS operation through the configured HTTP client,
// signed with SigV4, with the standard retry mode.
//
// For each attempt: resolve credentials, sign (with the clock corrected by
// the skew learnt from the service), send, read the whole answer, and turn
// a non-2xx answer into an APIError. Retryable failures wait a jittered
// back-off (cancelled with the context) while the retry quota allows. A
// clock-skew error corrects the clock once from the answer's Date header and
// is retried at once.
//
// Thread-safety: safe for concurrent use; one Transport is shared by all the
// calls of a service client.
#ifndef VT_AWS_PROTOCOL_TRANSPORT_H_
#define VT_AWS_PROTOCOL_TRANSPORT_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/config.h"
#include "aws/endpoints/endpoints.h"
#include "aws/protocol/retry.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::aws {

enum class Protocol { kJSON11, kQuery };

struct ServiceProtocol {
  ServiceInfo info;
  Protocol protocol = Protocol::kJSON11;
  std::string_view target_prefix;  // JSON 1.1: X-Amz-Target prefix
  std::string_view api_version;    // query: Version parameter
};

// One successful answer.
struct RawResponse {
  int status = 0;
  std::string request_id;
  // The body as received, with kReadAllPadding spare capacity.
  std::string body;
};

class Transport {
 public:
  Transport(const Config& cfg, ServiceProtocol service);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // JSON 1.1: POST / with X-Amz-Target <prefix>.<operation>.
  Result<RawResponse> CallJSON(const Context& ctx, std::string_view operation, std::string body);
  // Query: POST / with the form Action=<action>&Version=<v>&<params>.
  // `sign` false sends the request unsigned (STS web identity).
  Result<RawResponse> CallQuery(const Context& ctx, std::string_view action,
                                const std::vector<std::pair<std::string, std::string>>& params,
                                bool sign = true);

  const std::string& region() const { return cfg_.Region; }
  // The correction added to the local clock when signing, in seconds.
  int64_t clock_offset_seconds() const { return clock_offset_.load(); }
  const RetryQuota& quota() const { return quota_; }

 private:
  Result<RawResponse> Invoke(const Context& ctx, std::string_view operation,
                             const std::string& content_type, const std::string& target,
                             const std::string& body, bool sign);
  Result<RawResponse> Attempt(const Context& ctx, const ResolvedEndpoint& ep,
                              const std::string& content_type, const std::string& target,
                              const std::string& body, bool sign, std::string* date_header,
                              const std::string& invocation_id, int attempt, int max_attempts);

  Config cfg_;
  ServiceProtocol service_;
  std::string user_agent_;
  RetryQuota quota_;
  std::atomic<int64_t> clock_offset_{0};
};

// Form encoding of one query parameter (RFC 3986 unreserved kept).
std::string FormEncode(std::string_view s);

}  // namespace vt::aws

#endif  // VT_AWS_PROTOCOL_TRANSPORT_H_
