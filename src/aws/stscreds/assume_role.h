// Credentials from STS: AssumeRole with a source identity, and
// AssumeRoleWithWebIdentity with a token file.
//
// Both providers call STS on every `Retrieve`; wrap them in a
// CredentialsCache. The calls run without the per-request HTTP middlewares
// of the caller's context, since their answers (and the web identity
// token they send) are secrets.
//
// Thread-safety: safe for concurrent use.
#ifndef VT_AWS_STSCREDS_ASSUME_ROLE_H_
#define VT_AWS_STSCREDS_ASSUME_ROLE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials/provider.h"
#include "aws/services/sts.h"

namespace vt::aws {

struct AssumeRoleOptions {
  std::string RoleARN;
  // Empty: "vantrel-" followed by the current time in nanoseconds, as the
  // SDKs make one up.
  std::string RoleSessionName;
  std::optional<std::string> ExternalID;
  // Absent: 15 minutes.
  std::optional<std::chrono::seconds> Duration;
};

// `client` carries the source identity (its Config's credentials).
std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(std::shared_ptr<sts::Client> client,
                                                           AssumeRoleOptions options);

struct WebIdentityRoleOptions {
  std::string RoleARN;
  std::string TokenFile;
  std::string RoleSessionName;
  std::optional<std::chrono::seconds> Duration;
};

// Reads the token file on every retrieval (it is rotated by its owner).
std::shared_ptr<CredentialsProvider> NewWebIdentityRoleProvider(std::shared_ptr<sts::Client> client,
                                                                WebIdentityRoleOptions options);

}  // namespace vt::aws

#endif  // VT_AWS_STSCREDS_ASSUME_ROLE_H_
