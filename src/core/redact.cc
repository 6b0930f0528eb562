/*
 * Decides which header and query parameter names are secret, and rewrites URLs and header values
 * accordingly. Both name checks trim and lower the name, then look for it in a fixed list.
 * RedactURL copies the URL piece by piece, dropping the user information and testing each decoded
 * parameter name, while a Redactor adds its own header names to the fixed ones.
 */
#include "core/redact.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/text.h"

namespace vt {
namespace {

// Lower case. "x-amz-security-token" and "x-aws-ec2-metadata-token" carry
// live session credentials; "x-id-token" is the signed-in user's token the
// host may forward.
constexpr std::string_view kHeaders[] = {
    "authorization", "proxy-authorization",  "cookie",     "set-cookie",
    "x-api-key",     "x-amz-security-token", "x-id-token", "x-aws-ec2-metadata-token",
};

// Lower case, decoded. "x-amz-credential" names the access key of a
// presigned URL.
constexpr std::string_view kQueryParams[] = {
    "api_key",
    "apikey",
    "api-key",
    "access_token",
    "token",
    "sig",
    "signature",
    "x-amz-signature",
    "key",
    "x-amz-security-token",
    "x-amz-credential",
    "password",
    "passwd",
    "client_secret",
    "refresh_token",
    "id_token",
    "secret",
};

// Only `name` is lowered, so an entry with an upper-case letter in `list` would never match.
template <size_t N>
bool InList(const std::string_view (&list)[N], std::string_view name) {
  std::string lower = ToLower(name);
  return std::find(std::begin(list), std::end(list), lower) != std::end(list);
}

}  // namespace

bool IsSensitiveHeader(std::string_view name) { return InList(kHeaders, TrimSpace(name)); }

bool IsSensitiveQueryParam(std::string_view name) { return InList(kQueryParams, TrimSpace(name)); }

std::string RedactURL(std::string_view url,
                      std::vector<std::pair<std::string, std::string>>* params) {
  std::string out;
  out.reserve(url.size());
  size_t scheme = url.find("://");
  size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?#", auth_start);
  std::string_view authority =
      url.substr(auth_start, path == std::string_view::npos ? url.npos : path - auth_start);
  // The last '@' ends the user information, so a password that contains one is removed whole:
  // "u:p@ss@host" gives "host".
  size_t at = authority.rfind('@');
  out.append(url.substr(0, auth_start));
  out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (path == std::string_view::npos) return out;
  std::string_view rest = url.substr(path);
  size_t hash = rest.find('#');
  size_t q = rest.find('?');
  // A '?' after the '#' belongs to the fragment, so there is no query to redact.
  if (q == std::string_view::npos || (hash != std::string_view::npos && hash < q)) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  // For "/p?token=t#frag", q is 2 and hash is 10, which leaves the 7 characters "token=t".
  std::string_view query =
      rest.substr(q + 1, hash == std::string_view::npos ? rest.npos : hash - q - 1);
  bool first = true;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The separator is written before the check for an empty pair, so "token&&sig=1" keeps both
    // ampersands.
    if (!first) out.push_back('&');
    first = false;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    // Decoding comes before the look-up, otherwise "pass%77ord" would not match; the output still
    // gets the raw name.
    std::string name = PercentDecode(raw_name, /*plus_is_space=*/true);
    bool secret = IsSensitiveQueryParam(name);
    if (secret && eq != std::string_view::npos) {
      out.append(raw_name).append("=").append(kRedacted);
    } else {
      out.append(pair);
    }
    if (params) {
      std::string value;
      if (secret) {
        value = std::string(kRedacted);
      } else if (eq != std::string_view::npos) {
        value = PercentDecode(pair.substr(eq + 1), /*plus_is_space=*/true);
      }
      // Entries are appended; whatever the caller's vector already held stays in front.
      params->emplace_back(std::move(name), std::move(value));
    }
  }
  if (hash != std::string_view::npos) out.append(rest.substr(hash));
  return out;
}

Redactor::Redactor(std::vector<std::string> extra_header_names) {
  for (std::string& n : extra_header_names) {
    std::string lower = ToLower(TrimSpace(n));
    // Blank names are dropped, so an empty header name does not become sensitive.
    if (!lower.empty()) extra_.push_back(std::move(lower));
  }
}

bool Redactor::IsSensitiveHeader(std::string_view name) const {
  // The vt:: qualifier is needed: the plain name would find this member function and recurse
  // without end.
  if (vt::IsSensitiveHeader(name)) return true;
  if (extra_.empty()) return false;
  std::string lower = ToLower(TrimSpace(name));
  return std::find(extra_.begin(), extra_.end(), lower) != extra_.end();
}

std::string Redactor::HeaderValue(std::string_view name, std::string_view value) const {
  return IsSensitiveHeader(name) ? std::string(kRedacted) : std::string(value);
}

}  // namespace vt
