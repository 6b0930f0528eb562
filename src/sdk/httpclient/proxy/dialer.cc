#include "sdk/httpclient/proxy/dialer.h"

namespace vt::proxy {

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

Result<std::shared_ptr<ContextDialer>> NewSecureSocksProxyContextDialer(const Options& opts) {
  if (!opts.Enabled || !opts.ClientCfg) return Error::New("proxy not enabled");
  return Error::New("proxy not enabled");
}

std::string DialOutcomeCode(const Error& err) { return err ? "dial_error" : "0"; }

}  // namespace vt::proxy
