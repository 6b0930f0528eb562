// RedshiftDatasource: the Redshift-specific object the generic layers call.
// For the SQL framework it is the Driver (pools, settings, macros) and the
// Completable (schemas, tables, columns); for the asynchronous data source
// the AsyncDriver; for the resource routes it answers regions, databases,
// cancel, secrets, secret, clusters and workgroups. Every AWS call goes
// through the instance's AWS client cache, built with the Redshift Loader.
//
// Cache keys: every call adds the option "updated" (the data source's last
// update time) so that a saved data source never reuses old clients.
//
// Connections: Connect and GetAsyncDB build a new API client, driver and
// database on every call and keep none of them; the caller owns what they
// return (the SQL data source's Connector its pools, the asynchronous data
// source its databases). Only the API clients stay in the AWS client cache,
// for the editor and resource calls (GetAPI).
//
// Thread-safety: safe for concurrent use; the client cache is.
#ifndef VT_REDSHIFT_DATASOURCE_DATASOURCE_H_
#define VT_REDSHIFT_DATASOURCE_DATASOURCE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "awssupport/asyncds/datasource.h"
#include "awssupport/sql/aws_client.h"
#include "awssupport/sql/routes.h"
#include "awssupport/sqlapi/lru_cache.h"
#include "core/mutex.h"
#include "core/time.h"
#include "redshift/api/api.h"
#include "sqlsource/datasource.h"

namespace vt::redshift {

// Builds Redshift settings records, Data API clients and drivers for the
// AWS client cache. Every LoadDriver or LoadAsyncDriver makes a new driver.
//
// The Data API clients of one data source share one HTTP client and one
// credentials configuration (api::DataSourceClients) for as long as its
// settings are not saved again, so that a client for another database,
// region or connection never repeats a role assumption. A saved data source
// (a new update time) gets a fresh set; sets of at most kSharedSetsKept data
// sources are kept, the least recently used going first.
//
// Thread-safety: safe for concurrent use.
class Loader final : public awssql::Loader<api::Settings, api::API> {
 public:
  static constexpr size_t kSharedSetsKept = 64;

  std::shared_ptr<api::Settings> LoadSettings(const Context& ctx) override;
  Result<std::shared_ptr<api::API>> LoadAPI(const Context& ctx,
                                            std::shared_ptr<api::Settings> settings) override;
  Result<std::shared_ptr<awssql::SQLDriver>> LoadDriver(const Context& ctx,
                                                        std::shared_ptr<api::API> api) override;
  Result<std::shared_ptr<awssql::AsyncSQLDriver>> LoadAsyncDriver(
      const Context& ctx, std::shared_ptr<api::API> api) override;
  // What the settings' Apply reads: "region" and "database".
  std::optional<std::vector<std::string>> CacheKeyOptions() const override;

 private:
  // The shared clients of the data source `record` was loaded for.
  Result<std::shared_ptr<api::DataSourceClients>> SharedFor(
      const models::RedshiftDataSourceSettings& record);

  struct SharedSet {
    Time updated;
    std::shared_ptr<api::DataSourceClients> clients;
  };
  Mutex mu_;
  sqlapi::LruCache<int64_t, SharedSet> shared_ VT_GUARDED_BY(mu_) =
      sqlapi::LruCache<int64_t, SharedSet>(kSharedSetsKept);
};

// The AWS client cache of a Redshift data source.
using AWSClient = awssql::AWSClient<api::Settings, api::API>;

class RedshiftDatasource final : public asyncds::AsyncDriver,
                                 public sqlsource::Completable,
                                 public awssql::Resources {
 public:
  // REQUIRES: aws_ds != nullptr.
  explicit RedshiftDatasource(std::shared_ptr<AWSClient> aws_ds);

  // ---- SQL driver ----
  // A pool for the query path: the settings are stored in the cache, the
  // connection arguments (a JSON object of texts) plus "updated" select
  // the client.
  Result<std::shared_ptr<sqlutil::Connection>> Connect(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings,
      std::string_view connection_args) override;
  // Fill mode "null"; everything else zero.
  Result<sqlsource::DriverSettings> Settings(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings) override;
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override;
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings,
      std::string_view connection_args) override;

  // ---- editor and resource calls ----
  // The instance settings of the request context (when present) are stored
  // in the cache first; `options` select region and database.
  Result<std::vector<std::string>> Regions(const Context& ctx) override;
  Result<std::vector<std::string>> Databases(const Context& ctx,
                                             const sqlapi::Options& options) override;
  Result<std::vector<std::string>> Schemas(const Context& ctx,
                                           const sqlutil::Options& options) override;
  Result<std::vector<std::string>> Tables(const Context& ctx,
                                          const sqlutil::Options& options) override;
  Result<std::vector<std::string>> Columns(const Context& ctx,
                                           const sqlutil::Options& options) override;
  Error CancelQuery(const Context& ctx, const sqlapi::Options& options,
                    const std::string& query_id) override;
  Result<std::vector<api::ManagedSecret>> Secrets(const Context& ctx,
                                                  const sqlapi::Options& options);
  // Option "secretARN" names the secret.
  Result<api::RedshiftSecret> Secret(const Context& ctx, const sqlapi::Options& options);
  Result<std::vector<api::RedshiftCluster>> Clusters(const Context& ctx,
                                                     const sqlapi::Options& options);
  Result<std::vector<api::RedshiftWorkgroup>> Workgroups(const Context& ctx,
                                                         const sqlapi::Options& options);

 private:
  Result<std::shared_ptr<api::API>> GetAPI(const Context& ctx, const sqlapi::Options& options);
  Result<sqlapi::Options> ConnectionOptions(const backend::DataSourceInstanceSettings& settings,
                                            std::string_view connection_args);

  std::shared_ptr<AWSClient> aws_ds_;
};

}  // namespace vt::redshift

#endif  // VT_REDSHIFT_DATASOURCE_DATASOURCE_H_
