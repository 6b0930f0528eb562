// Small text helpers shared by every layer.
#ifndef VT_CORE_TEXT_H_
#define VT_CORE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// HTTP header name in canonical form ("content-type" -> "Content-Type").
// Names holding characters outside the token set are returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

std::string ToLower(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string_view TrimSpace(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);

// Decodes the UTF-8 sequence starting at s[i] into *rune and returns its
// length, or 0 when the bytes there are not valid UTF-8 (overlong forms,
// surrogates and values past U+10FFFF included).
size_t DecodeUtf8Rune(std::string_view s, size_t i, uint32_t* rune);

}  // namespace vt

#endif  // VT_CORE_TEXT_H_
