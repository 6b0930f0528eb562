/*
 * Turns role assumptions at STS into credential values. The two factory functions hand out their
 * providers as CredentialsProvider pointers; a provider keeps a shared sts::Client and its own
 * options, and its Retrieve builds a fresh request from them. The web identity provider first has
 * to read its token file, so it can fail before STS is asked. Nothing is remembered between two
 * calls of Retrieve.
 */
#include "aws/stscreds/assume_role.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"
#include "core/text.h"
#include "sdk/httpclient/contextual_middleware.h"

namespace vt::aws {

namespace {

// The wall clock in nanoseconds sets apart the names of sessions made at different moments.
std::string DefaultSessionName() {
  return Sprintf("vantrel-%d", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

class AssumeRoleProvider final : public CredentialsProvider {
 public:
  AssumeRoleProvider(std::shared_ptr<sts::Client> client, AssumeRoleOptions o)
      : client_(std::move(client)), o_(std::move(o)) {}

  Result<CredentialValue> Retrieve(const Context& ctx) override {
    sts::AssumeRoleInput in;
    in.RoleArn = o_.RoleARN;
    in.RoleSessionName = o_.RoleSessionName.empty() ? DefaultSessionName() : o_.RoleSessionName;
    in.ExternalId = o_.ExternalID;
    // value_or converts the 15 minutes to std::chrono::seconds before count() reads them, so an
    // absent duration is sent as 900, not 15.
    in.DurationSeconds = static_cast<int>(o_.Duration.value_or(std::chrono::minutes(15)).count());
    // The answer holds the new keys: it never passes a request's own
    // middlewares (HAR capture).
    Result<sts::AssumedCredentials> r =
        client_->AssumeRole(httpclient::WithoutContextualMiddleware(ctx), in);
    // %w keeps the STS error as the cause, so a caller can still match it behind the added text.
    if (!r.ok()) return Errorf("failed to assume role %s: %w", o_.RoleARN, r.error());
    return r->value;
  }

 private:
  std::shared_ptr<sts::Client> client_;
  AssumeRoleOptions o_;
};

class WebIdentityProvider final : public CredentialsProvider {
 public:
  WebIdentityProvider(std::shared_ptr<sts::Client> client, WebIdentityRoleOptions o)
      : client_(std::move(client)), o_(std::move(o)) {}

  Result<CredentialValue> Retrieve(const Context& ctx) override {
    // Binary mode hands over the bytes as stored, without newline translation.
    std::ifstream in(o_.TokenFile, std::ios::binary);
    if (!in) {
      return Errorf("failed to read web identity token file %s: %s", o_.TokenFile,
                    std::strerror(errno));
    }
    std::stringstream ss;
    ss << in.rdbuf();
    sts::AssumeRoleWithWebIdentityInput req;
    // Whitespace around the token, such as a final newline, is cut off. A file that holds nothing
    // else therefore counts as empty and ends the call before a request is sent.
    req.WebIdentityToken = std::string(TrimSpace(ss.str()));
    if (req.WebIdentityToken.empty()) {
      return Errorf("web identity token file %s is empty", o_.TokenFile);
    }
    req.RoleArn = o_.RoleARN;
    req.RoleSessionName = o_.RoleSessionName.empty() ? DefaultSessionName() : o_.RoleSessionName;
    // Unlike in AssumeRoleProvider, no default is filled in here: an absent duration leaves the
    // request's field as it was constructed.
    if (o_.Duration) req.DurationSeconds = static_cast<int>(o_.Duration->count());
    Result<sts::AssumedCredentials> r =
        client_->AssumeRoleWithWebIdentity(httpclient::WithoutContextualMiddleware(ctx), req);
    if (!r.ok())
      return Errorf("failed to assume role %s with a web identity: %w", o_.RoleARN, r.error());
    return r->value;
  }

 private:
  std::shared_ptr<sts::Client> client_;
  WebIdentityRoleOptions o_;
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewAssumeRoleProvider(std::shared_ptr<sts::Client> client,
                                                           AssumeRoleOptions options) {
  return std::make_shared<AssumeRoleProvider>(std::move(client), std::move(options));
}

std::shared_ptr<CredentialsProvider> NewWebIdentityRoleProvider(std::shared_ptr<sts::Client> client,
                                                                WebIdentityRoleOptions options) {
  return std::make_shared<WebIdentityProvider>(std::move(client), std::move(options));
}

}  // namespace vt::aws
