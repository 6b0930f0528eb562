// Config: everything an AWS service client needs to send requests.
//
// A Config is a plain value, normally produced by `LoadDefaultConfig`
// (defaults/load.h) and then handed to the client factories of
// services/clients.h. Copies share the credentials provider and the HTTP
// client, which are safe for concurrent use; a copy may be edited without
// affecting the original (assume-role builds a second Config this way).
#ifndef VT_AWS_CONFIG_H_
#define VT_AWS_CONFIG_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aws/credentials/provider.h"
#include "sdk/httpclient/http.h"

namespace vt::aws {

// One item of the User-Agent header: "key/value", or "key" alone when
// `value` is empty.
struct UserAgentItem {
  std::string key;
  std::string value;
};

// The standard retry mode of the AWS SDKs.
struct RetryOptions {
  // Attempts per call, the first included.
  int max_attempts = 3;
  // Ceiling of one back-off wait (full jitter below it).
  std::chrono::milliseconds max_backoff{20000};
  // Retry quota: a retry costs `retry_cost` (`timeout_cost` after a timeout
  // or connection failure) tokens; a call that succeeds on its first attempt
  // gives 1 token back, one that succeeds after retrying gives its cost
  // back. With the bucket empty, failures are returned at once.
  int quota_capacity = 500;
  int retry_cost = 5;
  int timeout_cost = 10;
};

struct Config {
  // Signing region and the region of the service endpoints. May be empty
  // only for configurations that never reach a regional service.
  std::string Region;
  // Null: requests are sent unsigned (only for tests).
  std::shared_ptr<CredentialsProvider> Credentials;
  // Every request goes through this client. Null is a programming error for
  // a client factory.
  std::shared_ptr<httpclient::Client> HTTPClient;
  // "https://host[:port][/path]": used instead of the standard endpoint by
  // every service client made from this Config, STS included
  // (AWS_ENDPOINT_URL or the profile's endpoint_url).
  std::string BaseEndpoint;
  // Endpoints of single services, by the SDK service ID in the form of the
  // AWS_ENDPOINT_URL_<SERVICE> variables ("REDSHIFT_DATA", "STS"); they win
  // over `BaseEndpoint`. A data source's endpoint is set here, for each
  // service it redirects, and never for STS.
  std::map<std::string, std::string> ServiceEndpoints;
  // Use the FIPS endpoints of each service.
  bool UseFIPSEndpoint = false;
  // Added to the User-Agent header of every request, after the client's own
  // items, in order.
  std::vector<UserAgentItem> UserAgentItems;
  RetryOptions Retry;
  // Wall clock used for signing (tests replace it).
  std::function<SystemTime()> Now;
};

}  // namespace vt::aws

#endif  // VT_AWS_CONFIG_H_
