/*
 * Hands out a fixed set of keys taken at construction, the same on each Retrieve, with no outside
 * call.
 */
#include "aws/credentials/provider.h"

namespace vt::aws {
namespace {

class StaticProvider final : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials keys) : keys_(std::move(keys)) {}
  Result<CredentialValue> Retrieve(const Context&) override {
    // Missing keys are reported here and not at construction, so building the provider does not
    // fail on them. An empty session token is accepted.
    if (keys_.access_key_id.empty() || keys_.secret_access_key.empty()) {
      return Error::New("static credentials are empty");
    }
    return CredentialValue{keys_, "StaticCredentials", std::nullopt};
  }

 private:
  Credentials keys_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewStaticCredentialsProvider(std::string access_key,
                                                                  std::string secret_key,
                                                                  std::string session_token) {
  return std::make_shared<StaticProvider>(
      Credentials{std::move(access_key), std::move(secret_key), std::move(session_token)});
}

}  // namespace vt::aws
