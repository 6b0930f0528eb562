#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "sdk/httpclient/transport.h"

// Checks of the PEM material in a transport's TLS settings, made before any
// connection so that a bad setting fails with a clear error.
namespace vt::httpclient {

namespace {
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
}  // namespace

Error CheckCAPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  ERR_clear_error();
  if (n == 0) return Error::New("failed to parse TLS CA PEM certificate");
  return nullptr;
}

Error CheckKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* cert = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (!cert) {
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in certificate input");
  }
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  // No passphrase callback: an encrypted key fails instead of prompting.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      kb.get(), nullptr, +[](char*, int, int, void*) { return 0; }, nullptr);
  if (!key) {
    X509_free(cert);
    ERR_clear_error();
    return Error::New("tls: failed to find any PEM data in key input");
  }
  int ok = X509_check_private_key(cert, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (ok != 1) return Error::New("tls: private key does not match public key");
  return nullptr;
}

}  // namespace vt::httpclient
