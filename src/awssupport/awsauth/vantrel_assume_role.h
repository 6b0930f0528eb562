// Source keys for the host-provided role: two files mounted by the host,
// read afresh on every retrieval.
//
// The mounted folder lives under a world-writable temporary directory, so
// the files are used only when no other user than root and us can write or
// replace them: symbolic links are followed (a Kubernetes secret volume
// links each key to `..data/<key>`, `..data` itself linking to a dated
// folder), each link and folder on the way must belong to root or us and
// each folder must be writable by no one else (a sticky folder such as /tmp
// excepted), and the file read is checked once opened: a regular file of
// root or us, writable by no one else. When the mounted files are refused
// the reason is logged and the shared profile is used instead.
//
// Thread-safety: safe for concurrent use.
#ifndef VT_AWSSUPPORT_AWSAUTH_VANTREL_ASSUME_ROLE_H_
#define VT_AWSSUPPORT_AWSAUTH_VANTREL_ASSUME_ROLE_H_

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "aws/credentials/provider.h"
#include "core/error.h"

namespace vt::awsauth {

inline constexpr std::string_view kMountedAccessKeyPath = "/tmp/aws.credentials/access-key-id";
inline constexpr std::string_view kMountedSecretKeyPath = "/tmp/aws.credentials/secret-access-key";
inline constexpr std::string_view kAssumeRoleCredentialsProfile = "assume_role_credentials";
inline constexpr std::string_view kVantrelAssumeRoleSource = "VantrelAssumeRoleProvider";

struct CredentialFilePaths {
  std::string AccessKeyPath;
  std::string SecretKeyPath;
};
inline CredentialFilePaths MountedCredentialFilePaths() {
  return {std::string(kMountedAccessKeyPath), std::string(kMountedSecretKeyPath)};
}

class VantrelAssumeRoleProvider final : public aws::CredentialsProvider {
 public:
  VantrelAssumeRoleProvider(CredentialFilePaths paths, std::chrono::nanoseconds expiry,
                            std::function<aws::SystemTime()> now);
  // Keys from the files (trimmed), no session token, expiring `expiry`
  // from now. Each file is checked as CheckMountedCredentials does on the
  // descriptor it is read from. Errors: "failed to read AWS access key
  // file: %w", "failed to read AWS secret key file: %w", wrapping the read
  // or trust error or "credential file %q is empty".
  Result<aws::CredentialValue> Retrieve(const Context& ctx) override;

 private:
  CredentialFilePaths paths_;
  std::chrono::nanoseconds expiry_;
  std::function<aws::SystemTime()> now_;
};

// Success when both files exist and are safe to trust; else the reason
// (never their contents).
Error CheckMountedCredentials(const CredentialFilePaths& paths);

}  // namespace vt::awsauth

#endif  // VT_AWSSUPPORT_AWSAUTH_VANTREL_ASSUME_ROLE_H_
