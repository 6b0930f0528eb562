#include "aws/endpoints/endpoints.h"
#include "aws/services/clients.h"
#include "awssupport/awsauth/config_provider.h"
#include "core/format.h"
#include "core/panic.h"
#include "redshift/api/api.h"
#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/settings.h"
#include "sdk/log/log.h"

namespace vt::redshift::api {

DataSourceClients::DataSourceClients(std::shared_ptr<const Settings> base)
    : base_(std::move(base)) {
  Check(base_ != nullptr, "DataSourceClients: nil settings");
}

Result<aws::Config> DataSourceClients::Build(const Context& ctx) {
  const log::Logger logger = log::Default().FromContext(ctx);
  // One HTTP client, built from the data source's own HTTP settings
  // (timeouts, TLS, proxy), so that its middlewares, metrics, HAR capture
  // and limits apply to every AWS call.
  Result<httpclient::Options> options = httpclient::HTTPClientOptions(base_->Config, ctx);
  if (!options.ok()) {
    logger.Error("failed to create HTTP client options", {"error", options.error().Message()});
    return options.error();
  }
  // The Data API's server-side waits hold a call for up to 30 s: the
  // default time limit makes room for that and the exchange itself. A
  // limit the data source sets is kept, and the waits fit in it.
  if (!options->Timeouts) options->Timeouts = httpclient::kDefaultTimeoutOptions;
  if (options->Timeouts->Timeout == httpclient::kDefaultTimeoutOptions.Timeout) {
    options->Timeouts->Timeout = ServerWaits::kMaxWait + ServerWaits::kMargin;
  }
  http_timeout_ = options->Timeouts->Timeout;
  Result<std::shared_ptr<httpclient::Client>> client =
      httpclient::NewProvider()->New(std::move(*options));
  if (!client.ok()) {
    logger.Error("failed to create HTTP client", {"error", client.error().Message()});
    return client.error();
  }

  awsauth::Settings auth;
  auth.LegacyAuthType = base_->AuthType;
  auth.AccessKey = base_->AccessKey;
  auth.SecretKey = base_->SecretKey;
  auth.SessionToken = base_->SessionToken;
  auth.Region = ResolveRegion(*base_);
  auth.CredentialsProfile = base_->Profile;
  auth.AssumeRoleARN = base_->AssumeRoleARN;
  auth.Endpoint = base_->Endpoint;
  auth.ExternalID = base_->ExternalID;
  auth.VantrelExternalID = base_->VantrelExternalID;
  auth.UsePerDatasourceExternalID = base_->UsePerDatasourceExternalID;
  auth.UserAgent = "Redshift";
  auth.HTTPClient = *client;
  return awsauth::NewConfigProvider()->GetConfig(ctx, auth);
}

Result<aws::Config> DataSourceClients::ConfigFor(const Context& ctx, const Settings& settings) {
  aws::Config cfg;
  {
    // Held while building: concurrent first calls wait for one build
    // instead of each resolving credentials (and assuming a role) again.
    MutexLock l(mu_);
    if (!config_) {
      VT_ASSIGN_OR_RETURN(aws::Config built, Build(ctx));
      config_ = std::move(built);
      waits_ = std::make_shared<ServerWaits>(http_timeout_);
    }
    cfg = *config_;
  }
  // The region is the one thing connection arguments change in the
  // configuration; it names the endpoints, so it is checked as the loader
  // checks a configured one.
  const std::string region = ResolveRegion(settings);
  if (!region.empty() && region != cfg.Region) {
    if (!aws::ValidRegion(region)) return Errorf("invalid AWS region %s", Quote(region));
    cfg.Region = region;
  }
  return cfg;
}

std::shared_ptr<ServerWaits> DataSourceClients::Waits() {
  MutexLock l(mu_);
  if (!waits_) waits_ = std::make_shared<ServerWaits>();
  return waits_;
}

Result<std::shared_ptr<API>> API::New(const Context& ctx, std::shared_ptr<const Settings> settings,
                                      std::shared_ptr<DataSourceClients> shared) {
  if (shared == nullptr) shared = std::make_shared<DataSourceClients>(settings);
  VT_ASSIGN_OR_RETURN(aws::Config cfg, shared->ConfigFor(ctx, *settings));
  auto api =
      std::make_shared<API>(aws::NewRedshiftDataClient(cfg), aws::NewSecretsManagerClient(cfg),
                            aws::NewRedshiftClient(cfg), aws::NewRedshiftServerlessClient(cfg),
                            std::move(settings), shared->Waits());
  api->config_ = std::move(cfg);
  return api;
}

}  // namespace vt::redshift::api
