// The TLS side of the secure SOCKS proxy (internal to the proxy dialer):
// the client context that reaches the proxy over TLS 1.3, trusting only the
// configured roots and presenting the configured client certificate.
#ifndef VT_SDK_HTTPCLIENT_PROXY_TLS_CONTEXT_H_
#define VT_SDK_HTTPCLIENT_PROXY_TLS_CONTEXT_H_

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "sdk/httpclient/proxy/options.h"

namespace vt::proxy {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context from `c`: roots from values or files ("one or more root
// ca are required" without any), the client key pair from values or files.
Result<SslCtxPtr> NewTLSContext(const ClientCfg& c);

// The oldest OpenSSL error of this thread as text; clears the queue.
std::string OpenSSLError();

}  // namespace vt::proxy

#endif  // VT_SDK_HTTPCLIENT_PROXY_TLS_CONTEXT_H_
