// Credential sources of the default chain that need no AWS service call:
// environment variables, an external process, the container credentials
// endpoint and the EC2 instance metadata service.
//
// Thread-safety: every provider is safe for concurrent use.
#ifndef VT_AWS_CREDENTIALS_SOURCES_H_
#define VT_AWS_CREDENTIALS_SOURCES_H_

#include <chrono>
#include <memory>
#include <string>

#include "aws/credentials/environment.h"
#include "aws/credentials/provider.h"
#include "sdk/httpclient/http.h"

namespace vt::aws {

// AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY), AWS_SECRET_ACCESS_KEY (or
// AWS_SECRET_KEY), AWS_SESSION_TOKEN. True when both keys are set.
bool HasEnvCredentials(const Environment& env);
std::shared_ptr<CredentialsProvider> NewEnvCredentialsProvider(const Environment& env);

// Runs `command` with /bin/sh and reads the JSON it prints ("Version" 1,
// "AccessKeyId", "SecretAccessKey", optional "SessionToken" and
// "Expiration"). The command is killed when `timeout` or the context's
// deadline passes. Its standard error is passed through.
std::shared_ptr<CredentialsProvider> NewProcessCredentialsProvider(
    std::string command, std::chrono::milliseconds timeout = std::chrono::minutes(1));

// The container credentials endpoint: AWS_CONTAINER_CREDENTIALS_FULL_URI
// (http only to a loopback or the container link-local addresses, else
// https) or http://169.254.170.2 + AWS_CONTAINER_CREDENTIALS_RELATIVE_URI,
// with the Authorization header from AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
// or AWS_CONTAINER_AUTHORIZATION_TOKEN.
bool HasContainerCredentials(const Environment& env);
std::shared_ptr<CredentialsProvider> NewContainerCredentialsProvider(
    const Environment& env, std::shared_ptr<httpclient::Client> http);

// EC2 instance metadata, IMDSv2 (session token first; IMDSv1 only when the
// service does not offer tokens). Each request is given `timeout` (1 s by
// default, as in the SDKs) so that a machine without the service answers
// fast.
struct IMDSOptions {
  std::string endpoint = "http://169.254.169.254";
  std::chrono::milliseconds timeout{1000};
  int attempts = 2;
};
std::shared_ptr<CredentialsProvider> NewIMDSCredentialsProvider(
    std::shared_ptr<httpclient::Client> http, IMDSOptions options);

// A provider that always fails with `err` (a chain with no usable source).
std::shared_ptr<CredentialsProvider> NewFailingProvider(Error err);

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_SOURCES_H_
