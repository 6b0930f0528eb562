// Automatic mutual TLS: a fresh self-signed server certificate per process
// and a server configuration that requires and verifies client
// certificates signed by the certificates the host passed.
//
// Thread-safety: pure functions.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_TLS_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_TLS_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace vt::grpcplugin {

struct GeneratedCert {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// A self-signed ECDSA P-256 certificate: random serial below 2^128, valid
// from 30 seconds ago for 30 years, CN and DNS name "localhost", a CA,
// usable for signatures, key encipherment, key agreement and certificate
// signing, for client and server authentication.
Result<GeneratedCert> GenerateCert();

// True when `pem` holds at least one parsable certificate.
bool ParsesAsCertificates(const std::string& pem);

// Server credentials with `cert`, requiring client certificates verified
// against `client_ca_pem`.
std::shared_ptr<grpc::ServerCredentials> MutualTLSServerCredentials(
    const GeneratedCert& cert, const std::string& client_ca_pem);

// PEM "CERTIFICATE" block of DER bytes.
std::string DerToPem(const std::string& der);

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_TLS_H_
