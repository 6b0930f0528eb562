// Signing of outgoing requests.
#include <algorithm>
#include <cctype>

#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"

namespace vt::aws {

// The payload view points into req.body, which stays valid because signing changes only the
// headers.
Error Sign(HttpRequest& req, const Credentials& creds, std::string_view region,
           std::string_view service, int64_t unix_seconds) {
  return Sign(req, req.body, creds, region, service, unix_seconds);
}

Error Sign(HttpRequest& req, std::string_view payload, const Credentials& creds,
           std::string_view region, std::string_view service, int64_t unix_seconds) {
  // Checked before any header is set, so a failed call leaves the request as it was.
  if (!req.Header("host")) return Error::New("sigv4: request has no Host header");
  std::string amz_date = FormatAmzDate(unix_seconds);
  // Date and token are set before the names are collected below, so that both are signed.
  req.SetHeader("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) req.SetHeader("X-Amz-Security-Token", creds.session_token);

  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) {
    std::string lower(k);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These change in transit (proxies, retries) and are never signed.
    if (lower == "user-agent" || lower == "expect" || lower == "authorization") continue;
    names.push_back(std::move(lower));
  }
  std::sort(names.begin(), names.end());
  // std::unique drops only adjacent duplicates, so it needs the sort above. A header sent twice is
  // then listed once.
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // "20150830T123600Z" gives the scope date "20150830".
  CredentialScope scope{amz_date.substr(0, 8), std::string(region), std::string(service)};
  std::string canonical = CanonicalRequest(req, names, Sha256Hex(payload));
  std::string signature =
      Signature(creds.secret_access_key, scope, StringToSign(amz_date, scope, canonical));

  std::string auth(kAlgorithm);
  auth += " Credential=" + creds.access_key_id + "/" + scope.ToString() + ", SignedHeaders=";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) auth.push_back(';');
    auth += names[i];
  }
  auth += ", Signature=" + signature;
  // Set last, since it holds the finished signature. The loop above skips an Authorization header
  // left from earlier, so a request can be signed again.
  req.SetHeader("Authorization", std::move(auth));
  return nullptr;
}

}  // namespace vt::aws
