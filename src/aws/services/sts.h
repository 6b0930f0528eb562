// The STS operations the credential providers use (query protocol, version
// 2011-06-15, signing name "sts").
//
// Thread-safety: a client is safe for concurrent use.
#ifndef VT_AWS_SERVICES_STS_H_
#define VT_AWS_SERVICES_STS_H_

#include <optional>
#include <string>

#include "aws/credentials/provider.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::aws::sts {

struct AssumeRoleInput {
  std::string RoleArn;
  std::string RoleSessionName;
  std::optional<std::string> ExternalId;
  std::optional<int> DurationSeconds;
};

struct AssumeRoleWithWebIdentityInput {
  std::string RoleArn;
  std::string RoleSessionName;
  // The token is a secret: it is sent, never logged or put in an error.
  std::string WebIdentityToken;
  std::optional<int> DurationSeconds;
};

// The temporary keys of an answer; `expires` is always set.
struct AssumedCredentials {
  CredentialValue value;
  std::string AssumedRoleArn;
};

struct CallerIdentity {
  std::string Account;
  std::string Arn;
  std::string UserId;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<AssumedCredentials> AssumeRole(const Context& ctx, const AssumeRoleInput& in) = 0;
  // Sent unsigned, as the web identity token is the proof of identity.
  virtual Result<AssumedCredentials> AssumeRoleWithWebIdentity(
      const Context& ctx, const AssumeRoleWithWebIdentityInput& in) = 0;
  virtual Result<CallerIdentity> GetCallerIdentity(const Context& ctx) = 0;
};

}  // namespace vt::aws::sts

#endif  // VT_AWS_SERVICES_STS_H_
