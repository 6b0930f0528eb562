#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "core/encoding.h"
#include "core/panic.h"

namespace vt {

namespace {

// The SHA-256 implementation, fetched once: the one-shot OpenSSL 3 calls
// look the algorithm up on every call, which dominated signing time.
const EVP_MD* Sha256MD() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return m ? m : EVP_sha256();
  }();
  return md;
}

// A digest context for one use. Not kept per thread: state a thread keeps
// until it exits is still held by a detached thread that is ending while
// the process exits, and is then reported as leaked.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
};

constexpr size_t kBlock = 64;
constexpr size_t kDigest = 32;

void Digest2(std::string_view a, std::string_view b, unsigned char* out) {
  DigestCtx holder;
  EVP_MD_CTX* ctx = holder.ctx;
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, Sha256MD(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out, &len) != 1) {
    throw Panic("sha256 failed");
  }
}

}  // namespace

std::string Sha256(std::string_view data) {
  unsigned char out[kDigest];
  Digest2(data, {}, out);
  return std::string(reinterpret_cast<char*>(out), kDigest);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// HMAC (RFC 2104) over SHA-256: H((K ^ opad) || H((K ^ ipad) || data)).
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char k[kBlock] = {0};
  if (key.size() > kBlock) {
    Digest2(key, {}, k);
  } else {
    std::copy(key.begin(), key.end(), reinterpret_cast<char*>(k));
  }
  char ipad[kBlock], opad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  unsigned char inner[kDigest], out[kDigest];
  Digest2(std::string_view(ipad, kBlock), data, inner);
  Digest2(std::string_view(opad, kBlock), std::string_view(reinterpret_cast<char*>(inner), kDigest),
          out);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(ipad, sizeof ipad);
  OPENSSL_cleanse(opad, sizeof opad);
  return std::string(reinterpret_cast<char*>(out), kDigest);
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// From the kernel's generator (getrandom), not OpenSSL's: OpenSSL keeps a
// generator per calling thread until the thread exits, which detached
// threads that make tokens would hold past the process's end.
std::optional<std::string> TryRandomBytes(size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<size_t>(r);
  }
  return buf;
}

std::string RandomBytes(size_t n) {
  std::optional<std::string> buf = TryRandomBytes(n);
  if (!buf) throw Panic("getrandom failed");
  return std::move(*buf);
}

std::string RandomHex(size_t n) { return HexEncode(RandomBytes(n)); }

std::string NewUUID() {
  std::string b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4: random
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace vt
