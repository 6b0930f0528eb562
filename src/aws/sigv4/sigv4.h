// AWS Signature Version 4: signing outgoing requests and verifying incoming
// ones with one shared canonicalisation, so that what we sign is exactly what
// we would accept.
//
// The request model is deliberately small: a method, the path and query as
// they appear on the wire (or unencoded, as in the published test suite; both
// canonicalise the same way), the header list and the payload.
//
// Thread-safety: free functions and value types only; a `KeyLookup` passed to
// `Verify` is called on the caller's thread.
#ifndef VT_AWS_SIGV4_SIGV4_H_
#define VT_AWS_SIGV4_SIGV4_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace vt::aws {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

struct HttpRequest {
  std::string method;
  // The path, percent-encoded as sent or not encoded at all.
  std::string path = "/";
  // The query without the leading '?', percent-encoded as sent or not at all.
  std::string query;
  // Header names in any case; repeated names are allowed.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of header `name` (case-insensitive), if present.
  std::optional<std::string_view> Header(std::string_view name) const;
  void SetHeader(std::string_view name, std::string value);
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// The credential scope: <date>/<region>/<service>/aws4_request.
struct CredentialScope {
  std::string date;  // YYYYMMDD
  std::string region;
  std::string service;
  std::string ToString() const;
};

// RFC 3986 encoding as SigV4 wants it: every byte except A-Z a-z 0-9 - _ . ~
// becomes %XY (upper-case hex); '/' is kept when `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// Canonical URI: dot segments and empty segments removed, each segment
// encoded once more (the double encoding every service but S3 uses).
std::string CanonicalUri(std::string_view path);
// Canonical query: pairs decoded, re-encoded, sorted by name then value.
std::string CanonicalQuery(std::string_view query);
// Canonical headers block ("name:value\n" per header, values trimmed and
// inner runs of spaces collapsed, repeated headers joined by ','), for the
// given lower-case names in sorted order.
std::string CanonicalHeaders(const HttpRequest& req, const std::vector<std::string>& names);
// The canonical request; `signed_headers` are sorted lower-case names.
std::string CanonicalRequest(const HttpRequest& req, const std::vector<std::string>& signed_headers,
                             std::string_view payload_hash);
std::string StringToSign(std::string_view amz_date, const CredentialScope& scope,
                         std::string_view canonical_request);
// The derived signing key for one day, region and service.
std::string SigningKey(std::string_view secret, const CredentialScope& scope);
// Hex signature of `string_to_sign` under the derived key.
std::string Signature(std::string_view secret, const CredentialScope& scope,
                      std::string_view string_to_sign);

// "YYYYMMDD'T'HHMMSS'Z'" of a Unix time; ParseHeaderDate (core/time_text.h)
// reads it back.
std::string FormatAmzDate(int64_t unix_seconds);

// Signs `req` in place: sets X-Amz-Date, X-Amz-Security-Token (when the
// credentials carry a token) and Authorization. Every header present at the
// call is signed except user-agent and expect; a missing Host header is an
// error, as the host is always part of a signature.
Error Sign(HttpRequest& req, const Credentials& creds, std::string_view region,
           std::string_view service, int64_t unix_seconds);
// As Sign, for a request whose payload is `payload` instead of req.body
// (which is not read), so that a large payload is signed where it lies.
Error Sign(HttpRequest& req, std::string_view payload, const Credentials& creds,
           std::string_view region, std::string_view service, int64_t unix_seconds);

// The parsed Authorization header.
struct Authorization {
  std::string access_key_id;
  CredentialScope scope;
  std::vector<std::string> signed_headers;
  std::string signature;
};
// Parses "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...".
Result<Authorization> ParseAuthorization(std::string_view header);

// Why a verification failed; callers map these onto their protocol's codes.
enum class AuthFailure {
  kMissingAuthentication,  // no Authorization header
  kIncompleteSignature,    // malformed header, scope or date; host not signed
  kUnknownAccessKey,       // key not known to the lookup
  kInvalidSessionToken,    // token absent, unexpected or wrong
  kExpiredSessionToken,    // temporary key past its expiry
  kSignatureExpired,       // request time outside the allowed clock skew
  kSignatureMismatch,      // signature does not match
};

// Outcome of `Verify` on failure. `message` is safe to show to the client:
// it never contains a secret, a token or the expected signature.
struct VerifyFailure {
  AuthFailure reason;
  std::string message;
};

// What a `KeyLookup` knows about one access key.
struct KeyRecord {
  std::string secret_access_key;
  // Required session token; empty for long-term keys (which then must not
  // present one).
  std::string session_token;
  // Unix time after which a temporary key is refused; 0: never.
  int64_t expires_at = 0;
};
using KeyLookup = std::function<std::optional<KeyRecord>(std::string_view access_key_id)>;

struct VerifiedRequest {
  std::string access_key_id;
  CredentialScope scope;
};

struct VerifyOptions {
  int64_t now = 0;                 // Unix seconds
  int64_t max_skew_seconds = 900;  // 15 minutes either way
};

// Verifies the SigV4 header signature of `req`. The payload hash is always
// computed from the body (a client-supplied x-amz-content-sha256 is not
// trusted).
std::variant<VerifiedRequest, VerifyFailure> Verify(const HttpRequest& req, const KeyLookup& lookup,
                                                    const VerifyOptions& options);

}  // namespace vt::aws

#endif  // VT_AWS_SIGV4_SIGV4_H_
