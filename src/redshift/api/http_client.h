// Where the Data API client gets its HTTP client.
//
// ADAPTER: the HTTP client options of the instance settings (TLS, proxy,
// timeouts, headers) are not available in this module yet. Until they are,
// New makes a client with the SDK provider's default options
// (httpclient::NewProvider()->New()); the composition may install a factory
// that derives the options from the instance settings.
//
// Thread-safety: SetHTTPClientFactory before any New; then read-only.
#ifndef VT_REDSHIFT_API_HTTP_CLIENT_H_
#define VT_REDSHIFT_API_HTTP_CLIENT_H_

#include <functional>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/httpclient/http.h"

namespace vt::redshift::api {

// The two steps of making a client: options from the instance settings,
// then the client from those options.
struct HTTPClientFactory {
  std::function<Error(const backend::DataSourceInstanceSettings&)> check_options;
  std::function<Result<std::shared_ptr<httpclient::Client>>(const Context&,
                                                            const backend::DataSourceInstanceSettings&)>
      make_client;
};

void SetHTTPClientFactory(HTTPClientFactory factory);
const HTTPClientFactory& GetHTTPClientFactory();

}  // namespace vt::redshift::api

#endif  // VT_REDSHIFT_API_HTTP_CLIENT_H_
