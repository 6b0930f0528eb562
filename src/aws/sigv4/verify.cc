// Verification of incoming signed requests.
#include <algorithm>
#include <cctype>

#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/time_text.h"

namespace vt::aws {
namespace {

// Strips spaces and tabs only. The result points into the caller's text and must not outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept, and n separators give n + 1 pieces: "a,,b" gives "a", "" and "b", and an
// empty input gives one empty piece. The callers rely on this to detect missing parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t end = s.find(sep, pos);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
}

// 32 bytes of HMAC-SHA256 make 64 hex digits. Upper-case digits are refused, as Signature produces
// lower case.
bool IsHexSignature(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

VerifyFailure Fail(AuthFailure reason, std::string message) { return {reason, std::move(message)}; }

}  // namespace

// Cuts off the algorithm, splits the rest at commas and reads each part as key=value, in whatever
// order they come. Unknown keys are skipped, but a part without '=' is an error, which includes
// the empty part after a trailing comma.
Result<Authorization> ParseAuthorization(std::string_view header) {
  header = Trim(header);
  // The size is tested before the character after the name is read, so a header holding just the
  // algorithm does not index past its end.
  if (!header.starts_with(kAlgorithm) || header.size() == kAlgorithm.size() ||
      header[kAlgorithm.size()] != ' ') {
    return Error::New("Authorization header requires the AWS4-HMAC-SHA256 algorithm");
  }
  Authorization auth;
  bool have_credential = false, have_headers = false, have_signature = false;
  for (std::string_view part : Split(header.substr(kAlgorithm.size() + 1), ',')) {
    part = Trim(part);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      return Error::New(
          "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' parameters");
    }
    // Only the first '=' separates, so a value may contain more of them.
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "Credential") {
      std::vector<std::string_view> items = Split(value, '/');
      // "AKIDEXAMPLE/20150830/us-east-1/service/aws4_request" gives exactly five items. The count
      // is tested first, which makes the indexing valid. The date is checked only for its length
      // here; Verify compares it with X-Amz-Date.
      if (items.size() != 5 || items[0].empty() || items[4] != "aws4_request" ||
          items[1].size() != 8 || items[2].empty() || items[3].empty()) {
        return Error::New(
            "Credential should be scoped to a valid region and service, in the form "
            "<key>/<YYYYMMDD>/<region>/<service>/aws4_request");
      }
      auth.access_key_id = std::string(items[0]);
      auth.scope = {std::string(items[1]), std::string(items[2]), std::string(items[3])};
      have_credential = true;
    } else if (key == "SignedHeaders") {
      for (std::string_view name : Split(value, ';')) {
        if (name.empty()) return Error::New("SignedHeaders contains an empty header name");
        auth.signed_headers.emplace_back(name);
      }
      have_headers = true;
    } else if (key == "Signature") {
      // Stored unchecked; Verify tests its form just before comparing it.
      auth.signature = std::string(value);
      have_signature = true;
    }
  }
  if (!have_credential || !have_headers || !have_signature) {
    return Error::New(
        "Authorization header requires 'Credential', 'SignedHeaders' and 'Signature' parameters");
  }
  return auth;
}

// The order of the checks decides which reason is reported when several apply. Form and time come
// first, so the lookup is not called for a malformed or outdated request. Token and expiry follow,
// and the signature comes last.
std::variant<VerifiedRequest, VerifyFailure> Verify(const HttpRequest& req, const KeyLookup& lookup,
                                                    const VerifyOptions& options) {
  std::optional<std::string_view> header = req.Header("authorization");
  if (!header) return Fail(AuthFailure::kMissingAuthentication, "Missing Authentication Token");
  Result<Authorization> parsed = ParseAuthorization(*header);
  if (!parsed.ok()) return Fail(AuthFailure::kIncompleteSignature, parsed.error().Message());
  Authorization& auth = *parsed;

  // Signed header names must be lower case, sorted and include the host.
  std::vector<std::string> names = auth.signed_headers;
  for (const std::string& n : names) {
    if (std::any_of(n.begin(), n.end(),
                    [](char c) { return std::isupper(static_cast<unsigned char>(c)); })) {
      return Fail(AuthFailure::kIncompleteSignature, "SignedHeaders must be lower case");
    }
  }
  if (!std::is_sorted(names.begin(), names.end())) {
    return Fail(AuthFailure::kIncompleteSignature, "SignedHeaders must be sorted");
  }
  // The list is known to be lower case by now, so an exact search is enough.
  if (std::find(names.begin(), names.end(), "host") == names.end()) {
    return Fail(AuthFailure::kIncompleteSignature, "'Host' must be a signed header");
  }

  std::optional<std::string_view> date_header = req.Header("x-amz-date");
  if (!date_header) {
    return Fail(AuthFailure::kIncompleteSignature,
                "Authorization header requires existence of 'X-Amz-Date' header");
  }
  // The trimmed text is used for parsing, for the scope check and in the string to sign, so all
  // three see the same value.
  std::string amz_date(Trim(*date_header));
  std::optional<int64_t> when = ParseHeaderDate(amz_date, HeaderDateLayout::kAmz);
  if (!when)
    return Fail(AuthFailure::kIncompleteSignature,
                "X-Amz-Date must be in the form YYYYMMDD'T'HHMMSS'Z'");
  // The signing key is derived for the scope's day, so that day must be the one of the request.
  // The successful parse above ensures that the eight characters exist.
  if (amz_date.substr(0, 8) != auth.scope.date) {
    return Fail(AuthFailure::kSignatureMismatch,
                "Date in Credential scope does not match YYYYMMDD from ISO-8601 version of date "
                "from HTTP: '" +
                    auth.scope.date + "' != '" + amz_date.substr(0, 8) + "'");
  }
  // Both limits are inclusive: with a skew of 900, a request 900 seconds old passes and one 901
  // seconds old fails.
  if (*when < options.now - options.max_skew_seconds ||
      *when > options.now + options.max_skew_seconds) {
    // The message names the limit that was crossed. A request of 12:36:00 checked at 12:52:00 with
    // 900 seconds of skew is "earlier than" 12:37:00, shown as 12:52:00 "- 15 min.".
    const char* dir = *when < options.now ? "earlier than" : "later than";
    int64_t bound = *when < options.now ? options.now - options.max_skew_seconds
                                        : options.now + options.max_skew_seconds;
    return Fail(AuthFailure::kSignatureExpired,
                "Signature expired: " + amz_date + " is now " + dir + " " + FormatAmzDate(bound) +
                    " (" + FormatAmzDate(options.now) + (*when < options.now ? " - " : " + ") +
                    std::to_string(options.max_skew_seconds / 60) + " min.)");
  }

  std::optional<KeyRecord> key = lookup(auth.access_key_id);
  if (!key) {
    return Fail(AuthFailure::kUnknownAccessKey,
                "The security token included in the request is invalid.");
  }
  std::optional<std::string_view> token = req.Header("x-amz-security-token");
  // A long-term key must come without a token; an empty token header counts as none.
  if (key->session_token.empty()) {
    if (token && !token->empty()) {
      return Fail(AuthFailure::kInvalidSessionToken,
                  "The security token included in the request is invalid.");
    }
  } else {
    // The missing token is tested first, so the optional is read only when it holds a value.
    if (!token || !ConstantTimeEquals(Trim(*token), key->session_token)) {
      return Fail(AuthFailure::kInvalidSessionToken,
                  "The security token included in the request is invalid.");
    }
    // Reached only with the right token, so a wrong token on an expired key is still reported as
    // invalid. An expires_at of 0 means no expiry.
    if (key->expires_at != 0 && options.now >= key->expires_at) {
      return Fail(AuthFailure::kExpiredSessionToken,
                  "The security token included in the request is expired");
    }
  }

  // Built from the request as it arrived and the names the client signed, so a changed method,
  // path, query, body or signed header gives a different signature.
  std::string canonical = CanonicalRequest(req, names, Sha256Hex(req.body));
  std::string expected =
      Signature(key->secret_access_key, auth.scope, StringToSign(amz_date, auth.scope, canonical));
  // The form is checked first, so the comparison gets 64 characters on both sides and does not
  // return early on length. A malformed signature is reported like a wrong one.
  if (!IsHexSignature(auth.signature) || !ConstantTimeEquals(expected, auth.signature)) {
    return Fail(
        AuthFailure::kSignatureMismatch,
        "The request signature we calculated does not match the signature you provided. Check your "
        "AWS "
        "Secret Access Key and signing method. Consult the service documentation for details.");
  }
  // The key id and scope come from the header, and by now the signature has confirmed them.
  return VerifiedRequest{auth.access_key_id, auth.scope};
}

}  // namespace vt::aws
