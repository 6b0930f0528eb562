#include <mutex>

#include "aws/services/clients.h"
#include "awssupport/awsauth/config_provider.h"
#include "redshift/api/api.h"
#include "redshift/api/http_client.h"
#include "sdk/httpclient/provider.h"
#include "sdk/log/log.h"

namespace vt::redshift::api {

namespace {

HTTPClientFactory& Factory() {
  static HTTPClientFactory* f = new HTTPClientFactory{
      nullptr,
      [](const Context&, const backend::DataSourceInstanceSettings&)
          -> Result<std::shared_ptr<httpclient::Client>> {
        return httpclient::NewProvider()->New();
      }};
  return *f;
}

}  // namespace

void SetHTTPClientFactory(HTTPClientFactory factory) { Factory() = std::move(factory); }
const HTTPClientFactory& GetHTTPClientFactory() { return Factory(); }

Result<std::shared_ptr<API>> API::New(const Context& ctx, std::shared_ptr<const Settings> settings) {
  const log::Logger logger = log::Default().FromContext(ctx);
  const HTTPClientFactory& http = GetHTTPClientFactory();
  if (http.check_options) {
    if (Error err = http.check_options(settings->Config)) {
      logger.Error("failed to create HTTP client options", {"error", err.Message()});
      return err;
    }
  }
  Result<std::shared_ptr<httpclient::Client>> client = http.make_client(ctx, settings->Config);
  if (!client.ok()) {
    logger.Error("failed to create HTTP client", {"error", client.error().Message()});
    return client.error();
  }

  awsauth::Settings auth;
  auth.LegacyAuthType = settings->AuthType;
  auth.AccessKey = settings->AccessKey;
  auth.SecretKey = settings->SecretKey;
  auth.SessionToken = settings->SessionToken;
  auth.Region = ResolveRegion(*settings);
  auth.CredentialsProfile = settings->Profile;
  auth.AssumeRoleARN = settings->AssumeRoleARN;
  auth.Endpoint = settings->Endpoint;
  auth.ExternalID = settings->ExternalID;
  auth.VantrelExternalID = settings->VantrelExternalID;
  auth.UsePerDatasourceExternalID = settings->UsePerDatasourceExternalID;
  auth.UserAgent = "Redshift";
  auth.HTTPClient = *client;

  VT_ASSIGN_OR_RETURN(aws::Config cfg, awsauth::NewConfigProvider()->GetConfig(ctx, auth));
  return std::make_shared<API>(aws::NewRedshiftDataClient(cfg), aws::NewSecretsManagerClient(cfg),
                               aws::NewRedshiftClient(cfg), aws::NewRedshiftServerlessClient(cfg),
                               std::move(settings));
}

}  // namespace vt::redshift::api
