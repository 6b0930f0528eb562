/*
 * Reads and edits forwarded HTTP headers in two storage forms: a flat string map with prefixed
 * keys, and a map of value lists. Lookups first build a canonical copy of the whole map and then
 * search it, so the spelling of the requested key does not matter. Setters store the key as given,
 * and deletion compares canonical forms of the stored keys.
 */
#include "sdk/backend/headers.h"

#include "core/text.h"

namespace vt::backend {
namespace {

// Compares exactly, so the argument must already be in canonical form.
bool IsUnprefixedForwarded(std::string_view canonical) {
  return canonical == "Authorization" || canonical == "X-Id-Token" || canonical == "Cookie";
}

}  // namespace

void SetHTTPHeader(StringMap& headers, std::string_view key, std::string_view value) {
  headers[std::string(kHTTPHeaderPrefix) + std::string(key)] = std::string(value);
}

HeaderMap GetHTTPHeaders(const StringMap& headers) {
  HeaderMap out;
  for (const auto& [k, v] : headers) {
    std::string canonical = CanonicalHeaderKey(k);
    if (IsUnprefixedForwarded(canonical)) {
      // If both "Cookie" and "http_Cookie" are stored, the entry later in map order overwrites the
      // earlier one.
      out[canonical] = {v};
    } else if (StartsWith(k, kHTTPHeaderPrefix)) {
      out[CanonicalHeaderKey(std::string_view(k).substr(kHTTPHeaderPrefix.size()))] = {v};
    }
  }
  return out;
}

std::string GetHTTPHeader(const StringMap& headers, std::string_view key) {
  HeaderMap all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(key));
  // A missing header and one with an empty value both give an empty string.
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void DeleteHTTPHeader(StringMap& headers, std::string_view key) {
  std::string want = CanonicalHeaderKey(key);
  // The prefix is added before canonicalizing, because the stored key is canonicalized together
  // with its prefix.
  std::string want_prefixed = CanonicalHeaderKey(std::string(kHTTPHeaderPrefix) + std::string(key));
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    std::string canonical = CanonicalHeaderKey(it->first);
    if (canonical == want || canonical == want_prefixed) {
      // Erasing invalidates the iterator, so the loop ends here; at most one entry is removed per
      // call.
      headers.erase(it);
      return;
    }
  }
}

void SetHTTPHeader(HeaderMap& headers, std::string_view key, std::string_view value) {
  headers[std::string(key)] = {std::string(value)};
}

HeaderMap GetHTTPHeaders(const HeaderMap& headers) {
  HeaderMap out;
  for (const auto& [k, values] : headers) {
    auto& dst = out[CanonicalHeaderKey(k)];
    // Appends, so spellings such as "accept" and "Accept" pool their values in map order.
    dst.insert(dst.end(), values.begin(), values.end());
  }
  return out;
}

std::string GetHTTPHeader(const HeaderMap& headers, std::string_view key) {
  HeaderMap all = GetHTTPHeaders(headers);
  auto it = all.find(CanonicalHeaderKey(key));
  return it == all.end() || it->second.empty() ? std::string() : it->second.front();
}

void DeleteHTTPHeader(HeaderMap& headers, std::string_view key) {
  std::string want = CanonicalHeaderKey(key);
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (CanonicalHeaderKey(it->first) == want) {
      headers.erase(it);
      return;
    }
  }
}

}  // namespace vt::backend
