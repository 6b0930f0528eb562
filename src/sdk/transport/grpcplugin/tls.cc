/*
 * Makes a self-signed certificate with its key, converts and checks certificates, and builds gRPC
 * server credentials that demand a client certificate. GenerateCert fills a GeneratedCert, whose
 * PEM members MutualTLSServerCredentials hands to gRPC. OpenSSL objects stay inside the function
 * that made them; callers get plain strings. No state is kept between calls.
 */
#include "sdk/transport/grpcplugin/tls.h"

#include <grpcpp/security/server_credentials.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>
#include <string>

#include "core/crypto.h"

namespace vt::grpcplugin {
namespace {

// Copies the text out, because the memory belongs to the BIO and goes away with BIO_free.
std::string BioText(BIO* bio) {
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return mem ? std::string(mem->data, mem->length) : std::string();
}

bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension made here is freed whether or not adding it
  // worked; -1 appends it at the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<GeneratedCert> GenerateCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return Error::New("failed to generate key");
  X509* cert = X509_new();
  GeneratedCert out;
  // From here on failures only clear ok, so that every path reaches the two frees at the end.
  bool ok = cert != nullptr;
  if (ok) {
    std::optional<std::string> serial = TryRandomBytes(16);
    ok = serial.has_value();
    if (ok) {
      (*serial)[0] &= 0x7f;  // keep the serial positive, below 2^127
      BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()),
                             static_cast<int>(serial->size()), nullptr);
      // Writes the number straight into the certificate's own serial field, so there is no
      // separate integer to free.
      ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
      BN_free(bn);
    }
  }
  if (ok) {
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    // Starting 30 seconds in the past tolerates a peer whose clock runs slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert), -30);
    // 30 years of 365 days are 946080000 seconds, which still fits a 32-bit long.
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 365 * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Vantrel plugin"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the names, key, dates and extensions set
    // before it; the && chain skips it when an extension fails.
    ok = AddExt(cert, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert, NID_key_usage,
                "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") &&
         AddExt(cert, NID_ext_key_usage, "clientAuth,serverAuth") &&
         AddExt(cert, NID_subject_alt_name, "DNS:localhost") &&
         X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    out.cert_pem = BioText(bio);
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // The null cipher writes the private key without a passphrase.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = BioText(bio);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
    int len = i2d_X509(cert, &der);
    if (len > 0) out.cert_der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    ok = !out.cert_pem.empty() && !out.key_pem.empty() && !out.cert_der.empty();
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) return Error::New("failed to generate certificate");
  return out;
}

// Reads only the first certificate in the text; whatever follows it is not examined.
bool ParsesAsCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool ok = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  return ok;
}

std::shared_ptr<grpc::ServerCredentials> MutualTLSServerCredentials(
    const GeneratedCert& cert, const std::string& client_ca_pem) {
  grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = client_ca_pem;
  // The pair takes the private key first, then the certificate chain.
  opts.pem_key_cert_pairs.push_back({cert.key_pem, cert.cert_pem});
  return grpc::SslServerCredentials(opts);
}

std::string DerToPem(const std::string& der) {
  // d2i_X509 moves the pointer it is given, so it gets a local one. Bytes that do not parse give
  // an empty string.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string pem = BioText(bio);
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

}  // namespace vt::grpcplugin
