#include "sdk/httpclient/proxy/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/format.h"

namespace vt::proxy {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// What AddRoots found in a PEM text.
struct RootsAdded {
  int blocks = 0;  // PEM blocks decoded
  int added = 0;   // certificates added to the store
};

// Adds every certificate of `pem` to `store`; the text must hold only
// CERTIFICATE blocks ("root ca is invalid" otherwise).
Result<RootsAdded> AddRoots(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  RootsAdded n;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    ++n.blocks;
    bool is_cert = std::strcmp(name, "CERTIFICATE") == 0;
    const unsigned char* p = data;
    X509* x = is_cert ? d2i_X509(nullptr, &p, len) : nullptr;
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!is_cert) {
      BIO_free(bio);
      ERR_clear_error();
      return Error::New("root ca is invalid");
    }
    if (x && X509_STORE_add_cert(store, x) == 1) ++n.added;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

}  // namespace

Result<SslCtxPtr> NewTLSContext(const ClientCfg& c) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Error::New(OpenSSLError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // The tunnel pump appends to its send buffer while a write waits, and
  // sends what it has record by record.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (!c.RootCAsVals.empty()) {
    for (const auto& pem : c.RootCAsVals) {
      // Each value must be PEM; one whose certificate does not parse adds
      // nothing.
      VT_ASSIGN_OR_RETURN(RootsAdded n, AddRoots(store, pem));
      if (n.blocks == 0) return Error::New("root ca is invalid");
      if (n.added == 0) return Error::New("failed to append CA certificate to pool");
    }
  } else if (!c.RootCAs.empty()) {
    for (const auto& path : c.RootCAs) {
      VT_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
      VT_ASSIGN_OR_RETURN(RootsAdded n, AddRoots(store, pem));
      if (n.added == 0) return Errorf("failed to append CA certificate %s", path);
    }
  } else {
    return Error::New("one or more root ca are required");
  }
  std::string cert = c.ClientCertVal, key = c.ClientKeyVal;
  if (cert.empty() && key.empty()) {
    if (!c.ClientCert.empty()) {
      VT_ASSIGN_OR_RETURN(cert, ReadFile(c.ClientCert));
    }
    if (!c.ClientKey.empty()) {
      VT_ASSIGN_OR_RETURN(key, ReadFile(c.ClientKey));
    }
  }
  BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(
      kb, nullptr, +[](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(kb);
  ERR_clear_error();
  Error err;
  if (!x) {
    err = Error::New("tls: failed to find any PEM data in certificate input");
  } else if (!k) {
    err = Error::New("tls: failed to find any PEM data in key input");
  } else if (SSL_CTX_use_certificate(ctx.get(), x) != 1 ||
             SSL_CTX_use_PrivateKey(ctx.get(), k) != 1 ||
             SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    err = Error::New("tls: private key does not match public key");
  }
  X509_free(x);
  EVP_PKEY_free(k);
  if (err) return err;
  return ctx;
}

}  // namespace vt::proxy
