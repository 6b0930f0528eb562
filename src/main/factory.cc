#include "main/factory.h"

#include <mutex>

#include "awssupport/asyncds/datasource.h"
#include "awssupport/sql/aws_client.h"
#include "redshift/api/http_client.h"
#include "redshift/datasource/datasource.h"
#include "redshift/routes/routes.h"
#include "sdk/httpclient/provider.h"
#include "sdk/log/log.h"
#include "sqlsource/datasource.h"

namespace vt::redshift {
namespace {

// The Data API client's HTTP client: the SDK provider with its default
// middlewares and timeouts. The overall request timeout (30 s) also bounds
// the cancel calls, which run on a context of their own without deadline.
void InstallHTTPClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto provider = httpclient::NewProvider();
    api::SetHTTPClientFactory(api::HTTPClientFactory{
        [](const backend::DataSourceInstanceSettings&) -> Error { return nullptr; },
        [provider](const Context&, const backend::DataSourceInstanceSettings&)
            -> Result<std::shared_ptr<httpclient::Client>> {
          httpclient::Options opts;
          opts.Timeouts = httpclient::kDefaultTimeoutOptions;
          return provider->New(std::move(opts));
        }});
  });
}

}  // namespace

Result<instancemgmt::InstancePtr> NewInstance(const Context& ctx,
                                              backend::DataSourceInstanceSettings settings) {
  log::Default().FromContext(ctx).Debug("building new datasource instance");
  InstallHTTPClient();
  auto aws_ds = std::make_shared<awssql::AWSClient>(std::make_shared<Loader>());
  auto redshift = std::make_shared<RedshiftDatasource>(aws_ds);
  auto sql = sqlsource::SQLDatasource::New(redshift);
  auto instance = std::make_shared<awsds::AsyncAWSDatasource>(sql, redshift);

  sql->Completable = redshift;
  sql->CustomRoutes = Routes(std::make_shared<RedshiftResourceHandler>(redshift));
  sql->EnableRowLimit = true;

  VT_ASSIGN_OR_RETURN(auto created, instance->NewDatasource(ctx, settings));
  return instancemgmt::InstancePtr(std::move(created));
}

}  // namespace vt::redshift
