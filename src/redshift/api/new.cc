#include "aws/services/clients.h"
#include "awssupport/awsauth/config_provider.h"
#include "redshift/api/api.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/settings.h"
#include "sdk/log/log.h"

namespace vt::redshift::api {

Result<std::shared_ptr<API>> API::New(const Context& ctx,
                                      std::shared_ptr<const Settings> settings) {
  const log::Logger logger = log::Default().FromContext(ctx);
  // One HTTP client per API, built from the data source's own HTTP settings
  // (timeouts, TLS, proxy), so that its middlewares, metrics, HAR capture and
  // limits apply to every AWS call.
  Result<httpclient::Options> options = httpclient::HTTPClientOptions(settings->Config, ctx);
  if (!options.ok()) {
    logger.Error("failed to create HTTP client options", {"error", options.error().Message()});
    return options.error();
  }
  Result<std::shared_ptr<httpclient::Client>> client =
      httpclient::NewProvider()->New(std::move(*options));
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
