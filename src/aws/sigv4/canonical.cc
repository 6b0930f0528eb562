// Canonicalisation shared by signing and verification.
#include <algorithm>
#include <cctype>
#include <ctime>

#include "aws/sigv4/sigv4.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"

namespace vt::aws {
namespace {

// Builds the exact text that AWS Signature Version 4 signs, and the signature over it.
// CanonicalRequest joins the normalised path, query and headers with the payload hash,
// StringToSign hashes that text together with the date and scope, and Signature signs the outcome
// with a key derived from the secret. Signer and verifier must get the same bytes, so a change to
// any encoding, order or separator here changes the signature. Apart from the header accessors of
// HttpRequest, the functions work only on their arguments and keep no state.
bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Trims surrounding blanks and collapses inner runs of spaces into one.
std::string NormalizeHeaderValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool in_space = false;
  for (char c : v) {
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      in_space = true;
      continue;
    }
    // A blank is only remembered, and written once a later character proves it was an inner one.
    // That drops leading and trailing runs: "  a \t b " becomes "a b".
    if (in_space && !out.empty()) out.push_back(' ');
    in_space = false;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// The first match wins when a name occurs more than once. The view points into the request's own
// headers, so changing them can invalidate it.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Removes every header of that name in any letter case before adding one at the end. name is read
// again after the removal, so it must not point into the headers themselves.
void HttpRequest::SetHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return EqualFold(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string CredentialScope::ToString() const {
  return date + "/" + region + "/" + service + "/aws4_request";
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, and a negative value would give a wrong index into kHex. Each byte is
    // encoded by itself: a space becomes %20 and the UTF-8 bytes C3 A9 become %C3%A9.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Resolves dot segments and empty segments: "/a/./b//../c/" becomes "/a/c/". A ".." at the root is
// ignored and an empty path gives "/". A percent sign already in the path is encoded again, so %20
// becomes %2520.
std::string CanonicalUri(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(pos, end - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = end + 1;
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += UriEncode(segments[i], false);
  }
  // Keeps a trailing slash only if a segment remains; otherwise the root would turn into "//".
  if (!segments.empty() && !path.empty() && path.back() == '/') out.push_back('/');
  return out;
}

// Decoding before encoding gives different spellings of a character one form, so "b=2&a=%7e&c"
// becomes "a=~&b=2&c=". A name without a value still gets its equals sign.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : item.substr(eq + 1);
      pairs.emplace_back(UriEncode(PercentDecode(name, false), false),
                         UriEncode(PercentDecode(value, false), false));
    }
    pos = end + 1;
  }
  // Sorted after encoding, because the order must follow the encoded bytes; equal names are
  // ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Writes the names as given, so the caller must pass them in lower case and sorted. Repeated
// headers are joined in request order, as in "x-a:1,2", and a name the request lacks still gives a
// line with an empty value.
std::string CanonicalHeaders(const HttpRequest& req, const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    out += name;
    out.push_back(':');
    bool first = true;
    for (const auto& [k, v] : req.headers) {
      if (!EqualFold(k, name)) continue;
      if (!first) out.push_back(',');
      out += NormalizeHeaderValue(v);
      first = false;
    }
    out.push_back('\n');
  }
  return out;
}

std::string CanonicalRequest(const HttpRequest& req, const std::vector<std::string>& signed_headers,
                             std::string_view payload_hash) {
  std::string out = req.method;
  out.push_back('\n');
  out += CanonicalUri(req.path);
  out.push_back('\n');
  out += CanonicalQuery(req.query);
  out.push_back('\n');
  out += CanonicalHeaders(req, signed_headers);
  // Each header line already ends in a newline, so this one makes the blank line that the format
  // requires before the list of signed names.
  out.push_back('\n');
  for (size_t i = 0; i < signed_headers.size(); ++i) {
    if (i > 0) out.push_back(';');
    out += signed_headers[i];
  }
  out.push_back('\n');
  out += payload_hash;
  return out;
}

std::string StringToSign(std::string_view amz_date, const CredentialScope& scope,
                         std::string_view canonical_request) {
  std::string out(kAlgorithm);
  out.push_back('\n');
  out += amz_date;
  out.push_back('\n');
  out += scope.ToString();
  out.push_back('\n');
  out += Sha256Hex(canonical_request);
  return out;
}

// Each HMAC result is the raw key of the next step, so the order date, region, service is fixed.
// The key does not depend on the request and stays the same for one date and scope.
std::string SigningKey(std::string_view secret, const CredentialScope& scope) {
  std::string k = HmacSha256("AWS4" + std::string(secret), scope.date);
  k = HmacSha256(k, scope.region);
  k = HmacSha256(k, scope.service);
  return HmacSha256(k, "aws4_request");
}

std::string Signature(std::string_view secret, const CredentialScope& scope,
                      std::string_view string_to_sign) {
  return HexEncode(HmacSha256(SigningKey(secret, scope), string_to_sign));
}

// Uses UTC whatever the local time zone: 86399 gives a text ending in T235959Z. Its first eight
// characters are the day, which the credential scope's date has to match.
std::string FormatAmzDate(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

}  // namespace vt::aws
