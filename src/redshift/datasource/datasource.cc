/*
 * Turns data source settings and connection arguments into Redshift API clients, drivers and
 * database handles. RedshiftDatasource stores the instance settings in the AWS client cache with
 * Init, then asks the cache for a client or database by data source id and options. Loader
 * supplies the parts such a cache needs: a settings record, an API client, a driver. It keeps one
 * set of shared AWS clients per data source id, guarded by mu_. The resource calls get their
 * client through GetAPI and forward to it, except Regions, which needs none.
 */
#include "redshift/datasource/datasource.h"

#include "core/panic.h"
#include "redshift/datasource/macros.h"
#include "redshift/driver/driver.h"
#include "redshift/models/settings.h"
#include "sdk/backend/context_values.h"

namespace vt::redshift {

std::shared_ptr<api::Settings> Loader::LoadSettings(const Context&) {
  return std::make_shared<api::Settings>();
}

// The names come from the settings model itself, so the cache key follows the options that model
// declares. An option that alters a client but is not named here would let calls with different
// values share one client.
std::optional<std::vector<std::string>> Loader::CacheKeyOptions() const {
  return models::RedshiftDataSourceSettings::ApplyOptions();
}

// Finds or creates the set under one lock, so concurrent calls for the same data source end up
// with the same set. Callers get a shared_ptr, which stays valid after the cache drops its entry.
Result<std::shared_ptr<api::DataSourceClients>> Loader::SharedFor(
    const models::RedshiftDataSourceSettings& record) {
  const backend::DataSourceInstanceSettings& instance = record.Config;
  MutexLock l(mu_);
  // The update times must be equal, so an older time misses just as a newer one does. With id 5
  // stored at 1000 ms, a record saved at 2000 ms falls through and its new set is put under the
  // same id.
  if (SharedSet* set = shared_.Get(instance.ID);
      set != nullptr && set->updated.unix_nanos == instance.Updated.unix_nanos) {
    return set->clients;
  }
  // The configuration is shared across connection arguments, so it is built
  // from the settings as stored, before any of them is applied.
  auto base = std::make_shared<models::RedshiftDataSourceSettings>();
  // A failed load returns before Put, so no broken set is cached and the next call tries again.
  if (Error err = base->Load(instance)) return err;
  // The constructor only keeps the settings. Credentials are resolved later in ConfigFor, under
  // that object's own lock, so mu_ is not held for that work.
  auto clients = std::make_shared<api::DataSourceClients>(std::move(base));
  shared_.Put(instance.ID, SharedSet{instance.Updated, clients});
  return clients;
}

Result<std::shared_ptr<api::API>> Loader::LoadAPI(const Context& ctx,
                                                  std::shared_ptr<api::Settings> settings) {
  // Must come before the return statement, which moves settings away. The record is used here only
  // to find the shared set; its region and database still reach the client through New.
  VT_ASSIGN_OR_RETURN(auto shared, SharedFor(*settings));
  return api::API::New(ctx, std::move(settings), std::move(shared));
}

Result<std::shared_ptr<awssql::SQLDriver>> Loader::LoadDriver(const Context& ctx,
                                                              std::shared_ptr<api::API> api) {
  // The same Driver class serves here and in LoadAsyncDriver; only the interface it is returned as
  // differs.
  VT_ASSIGN_OR_RETURN(auto d, driver::Driver::New(ctx, std::move(api)));
  return std::shared_ptr<awssql::SQLDriver>(std::move(d));
}

Result<std::shared_ptr<awssql::AsyncSQLDriver>> Loader::LoadAsyncDriver(
    const Context& ctx, std::shared_ptr<api::API> api) {
  VT_ASSIGN_OR_RETURN(auto d, driver::Driver::New(ctx, std::move(api)));
  return std::shared_ptr<awssql::AsyncSQLDriver>(std::move(d));
}

RedshiftDatasource::RedshiftDatasource(std::shared_ptr<AWSClient> aws_ds)
    : aws_ds_(std::move(aws_ds)) {
  Check(aws_ds_ != nullptr, "RedshiftDatasource: nil AWS client cache");
}

Result<sqlsource::DriverSettings> RedshiftDatasource::Settings(
    const Context&, const backend::DataSourceInstanceSettings&) {
  sqlsource::DriverSettings s;
  s.FillMode = data::FillMissing{data::FillMode::kNull, 0};
  return s;
}

sqlutil::Macros RedshiftDatasource::Macros() { return RedshiftMacros(); }

// Shared first step of Connect and GetAsyncDB, which differ only in the cache call that follows.
Result<sqlapi::Options> RedshiftDatasource::ConnectionOptions(
    const backend::DataSourceInstanceSettings& settings, std::string_view connection_args) {
  // Has to precede the cache lookup, which is given just the id and options and not the settings
  // themselves.
  aws_ds_->Init(settings);
  VT_ASSIGN_OR_RETURN(sqlapi::Options options, sqlutil::ParseOptions(connection_args));
  // Set after parsing, so an "updated" key in the connection arguments is overwritten and cannot
  // select a client of another save time.
  options["updated"] = awssql::TimeText(settings.Updated);
  return options;
}

Result<std::shared_ptr<sqlutil::Connection>> RedshiftDatasource::Connect(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings,
    std::string_view connection_args) {
  VT_ASSIGN_OR_RETURN(auto options, ConnectionOptions(settings, connection_args));
  return aws_ds_->GetDB(ctx, settings.ID, options);
}

Result<std::shared_ptr<sqlapi::AsyncDB>> RedshiftDatasource::GetAsyncDB(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings,
    std::string_view connection_args) {
  VT_ASSIGN_OR_RETURN(auto options, ConnectionOptions(settings, connection_args));
  return aws_ds_->GetAsyncDB(ctx, settings.ID, options);
}

Result<std::shared_ptr<api::API>> RedshiftDatasource::GetAPI(const Context& ctx,
                                                             const sqlapi::Options& options) {
  const backend::PluginContext pc = backend::PluginConfigFromContext(ctx);
  // A request context may carry no instance settings; the lookup then relies on what an earlier
  // Init stored for this id.
  if (pc.DataSourceInstanceSettings) aws_ds_->Init(*pc.DataSourceInstanceSettings);
  // The caller's options are const and are later passed to the API call as they came, so the extra
  // key goes into a copy.
  sqlapi::Options keyed = options;
  keyed["updated"] = awssql::GetDatasourceLastUpdatedTime(ctx);
  return aws_ds_->GetAPI(ctx, awssql::GetDatasourceID(ctx), keyed);
}

Result<std::vector<std::string>> RedshiftDatasource::Regions(const Context&) {
  return std::vector<std::string>{};
}

Result<std::vector<std::string>> RedshiftDatasource::Databases(const Context& ctx,
                                                               const sqlapi::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Databases(ctx, options);
}

Result<std::vector<std::string>> RedshiftDatasource::Schemas(const Context& ctx,
                                                             const sqlutil::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Schemas(ctx, options);
}

Result<std::vector<std::string>> RedshiftDatasource::Tables(const Context& ctx,
                                                            const sqlutil::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Tables(ctx, options);
}

Result<std::vector<std::string>> RedshiftDatasource::Columns(const Context& ctx,
                                                             const sqlutil::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Columns(ctx, options);
}

Error RedshiftDatasource::CancelQuery(const Context& ctx, const sqlapi::Options& options,
                                      const std::string& query_id) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  // The options only pick the client; the query is identified by its id alone, wrapped in the
  // output type that Stop takes.
  return a->Stop(sqlapi::ExecuteQueryOutput{query_id});
}

Result<std::vector<api::ManagedSecret>> RedshiftDatasource::Secrets(
    const Context& ctx, const sqlapi::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  // The options serve the client lookup only and do not filter the list; the same holds for
  // Clusters and Workgroups.
  return a->Secrets(ctx);
}

Result<api::RedshiftSecret> RedshiftDatasource::Secret(const Context& ctx,
                                                       const sqlapi::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Secret(ctx, options);
}

Result<std::vector<api::RedshiftCluster>> RedshiftDatasource::Clusters(
    const Context& ctx, const sqlapi::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Clusters(ctx);
}

Result<std::vector<api::RedshiftWorkgroup>> RedshiftDatasource::Workgroups(
    const Context& ctx, const sqlapi::Options& options) {
  VT_ASSIGN_OR_RETURN(auto a, GetAPI(ctx, options));
  return a->Workgroups(ctx);
}

}  // namespace vt::redshift
