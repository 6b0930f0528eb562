// Credentials providers: where the keys that sign a request come from.
//
// A provider answers `Retrieve` with a set of keys and, for temporary keys,
// their expiry. Providers that reach the network or the file system do so on
// every call; wrap them in a `CredentialsCache` (cache.h) to keep keys until
// shortly before they expire.
//
// Thread-safety: every provider is safe for concurrent use.
#ifndef VT_AWS_CREDENTIALS_PROVIDER_H_
#define VT_AWS_CREDENTIALS_PROVIDER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "aws/sigv4/sigv4.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::aws {

using SystemTime = std::chrono::system_clock::time_point;

// One set of keys. Its text form never shows the secret or the token.
struct CredentialValue {
  Credentials keys;
  // Which provider produced the keys ("EnvConfigCredentials",
  // "SharedConfigCredentials", "AssumeRoleProvider", ...).
  std::string source;
  // Absent for keys that never expire.
  std::optional<SystemTime> expires;
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The current keys, or an error naming what is missing or wrong (never a
  // secret). Honours the deadline and cancellation of `ctx`.
  virtual Result<CredentialValue> Retrieve(const Context& ctx) = 0;
};

// Fixed keys; `Retrieve` fails with "static credentials are empty" when the
// access key or the secret key is empty.
std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(std::string access_key,
                                                                  std::string secret_key,
                                                                  std::string session_token);

// A provider over a function (tests, adapters).
class FuncProvider final : public CredentialsProvider {
 public:
  using Fn = std::function<Result<CredentialValue>(const Context&)>;
  explicit FuncProvider(Fn fn) : fn_(std::move(fn)) {}
  Result<CredentialValue> Retrieve(const Context& ctx) override { return fn_(ctx); }

 private:
  Fn fn_;
};

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_PROVIDER_H_
