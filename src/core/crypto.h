// Hashes and MACs on OpenSSL, randomness from the kernel: request signing, cache keys,
// fingerprints in logs, idempotency tokens and request IDs all draw on these.
//
// Thread-safety: free functions; each call uses a digest context of its own.
#ifndef VT_CORE_CRYPTO_H_
#define VT_CORE_CRYPTO_H_

#include <optional>
#include <string>
#include <string_view>

namespace vt {

// Raw 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// Lower-case hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);
// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);
// Comparison whose time does not depend on where the inputs differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// `n` bytes from the kernel's CSPRNG (getrandom). Panics when it cannot be
// seeded: nothing here can go on safely without randomness.
std::string RandomBytes(size_t n);
// As RandomBytes, but nullopt where RandomBytes panics, for callers that
// have a safe way on without randomness.
std::optional<std::string> TryRandomBytes(size_t n);
// `n` random bytes, hex-encoded (2n characters).
std::string RandomHex(size_t n);
// A random RFC 4122 version 4 UUID in lower case, 36 characters:
// "xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx" with Y one of 8, 9, a, b.
std::string NewUUID();

}  // namespace vt

#endif  // VT_CORE_CRYPTO_H_
