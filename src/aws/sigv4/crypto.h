// Hashing primitives of request signing, on OpenSSL.
//
// Thread-safety: free functions without shared state.
#ifndef VT_AWS_SIGV4_CRYPTO_H_
#define VT_AWS_SIGV4_CRYPTO_H_

#include <string>
#include <string_view>

#include "core/encoding.h"  // HexEncode

namespace vt::aws {

// Raw 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// Lower-case hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);
// Comparison whose time does not depend on where the inputs differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// `n` bytes from the operating system's random source, hex-encoded.
std::string RandomHex(size_t n);

}  // namespace vt::aws

#endif  // VT_AWS_SIGV4_CRYPTO_H_
