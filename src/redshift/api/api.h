// The Redshift Data API client: the one object through which a Redshift
// data source talks to AWS. It runs statements (ExecuteStatement,
// DescribeStatement, CancelStatement), pages their results, and lists the
// metadata the query editor shows (databases, schemas, tables, columns,
// secrets, clusters, workgroups).
//
// Every call addresses the target derived from the settings: a serverless
// workgroup or a provisioned cluster, a database, and either a database
// user or a Secrets Manager secret.
//
// Thread-safety: an API has no mutable state; it is shared by every request
// of a data source and its connection arguments, and the service clients
// are safe for concurrent use.
#ifndef VT_REDSHIFT_API_API_H_
#define VT_REDSHIFT_API_API_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/config.h"
#include "aws/services/management.h"
#include "aws/services/redshiftdata.h"
#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/async_db.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/mutex.h"
#include "redshift/models/settings.h"

namespace vt::redshift::api {

// "error executing query", "error getting query query status",
// "error stopping query". Errors of Execute, Status and Stop carry the
// "downstream" source; the first two keep their sentinel in the chain.
extern const Error kErrExecuteQuery;
extern const Error kErrQueryStatus;
extern const Error kErrStopQuery;

using ManagedSecret = models::ManagedSecret;

// Records returned to the editor; WriteJSON gives their JSON form.
struct RedshiftSecret {
  std::string ClusterIdentifier;  // "dbClusterIdentifier"
  std::string DBUser;             // "username"
};
struct RedshiftEndpoint {
  std::string Address;  // "address"
  int32_t Port = 0;     // "port"
};
struct RedshiftCluster {
  std::string ClusterIdentifier;  // "clusterIdentifier"
  RedshiftEndpoint Endpoint;      // "endpoint"
  std::string Database;           // "database"
};
struct RedshiftWorkgroup {
  std::string WorkgroupName;  // "workgroupName"
  RedshiftEndpoint Endpoint;  // "endpoint"
  std::string Database;       // "database"
};
void WriteJSON(JsonWriter& w, const ManagedSecret& v);
void WriteJSON(JsonWriter& w, const RedshiftSecret& v);
void WriteJSON(JsonWriter& w, const RedshiftCluster& v);
void WriteJSON(JsonWriter& w, const RedshiftWorkgroup& v);

using Settings = models::RedshiftDataSourceSettings;

// The target fields of every call, from the settings.
aws::redshiftdata::Target TargetOf(const Settings& s);
// Region, or DefaultRegion when Region is empty or "default".
std::string ResolveRegion(const Settings& s);

// What every API of one data source (one saved version of its settings)
// shares: one HTTP client (its connection pool) and one AWS configuration
// with its credentials provider and credentials cache, so that a new API,
// for another database or region, never repeats a role assumption or opens
// a pool of its own.
//
// Thread-safety: ConfigFor may be called concurrently; the first call
// builds the configuration under the lock, the others wait for it.
class DataSourceClients {
 public:
  // `base`: the data source's settings before any connection argument is
  // applied. REQUIRES: base != nullptr.
  explicit DataSourceClients(std::shared_ptr<const Settings> base);
  DataSourceClients(const DataSourceClients&) = delete;
  DataSourceClients& operator=(const DataSourceClients&) = delete;

  // The configuration of an API over `settings` (the base settings with
  // connection arguments applied): the shared one (HTTP client from the
  // instance settings, credentials by auth type, user agent "Redshift"),
  // built on first use, with the region of `settings`. Credentials are not
  // regional: the provider resolved for the data source's own region serves
  // every region. A failed build is not kept.
  Result<aws::Config> ConfigFor(const Context& ctx, const Settings& settings);

 private:
  Result<aws::Config> Build(const Context& ctx);

  const std::shared_ptr<const Settings> base_;
  Mutex mu_;
  std::optional<aws::Config> config_ VT_GUARDED_BY(mu_);
};

class API final : public sqlapi::AWSAPI {
 public:
  // Builds the four service clients over `shared`'s configuration for
  // `settings`; without `shared`, over a configuration of its own (HTTP
  // client, credentials) built from `settings`.
  static Result<std::shared_ptr<API>> New(const Context& ctx,
                                          std::shared_ptr<const Settings> settings,
                                          std::shared_ptr<DataSourceClients> shared = nullptr);

  API(std::shared_ptr<aws::redshiftdata::Client> data,
      std::shared_ptr<aws::secretsmanager::Client> secrets,
      std::shared_ptr<aws::redshift::Client> management,
      std::shared_ptr<aws::redshiftserverless::Client> serverless,
      std::shared_ptr<const Settings> settings);

  // Sends the statement with a fresh idempotency token. When the call fails
  // because `ctx` ended, the statement may still have started: it is looked
  // up again with the same token on a fresh, short context and cancelled;
  // the error returned is the call's.
  Result<sqlapi::ExecuteQueryOutput> Execute(const Context& ctx,
                                             const sqlapi::ExecuteQueryInput& in) override;
  // Statements are never looked up by text: always not found.
  Result<sqlapi::FoundQuery> GetQueryID(const Context& ctx, std::string_view query,
                                        const sqlutil::Args& args);
  // Finished for FAILED, FINISHED and ABORTED; a statement that reports an
  // error text fails with it instead (marked sqlapi::StatementFailure).
  Result<sqlapi::ExecuteQueryStatus> Status(const Context& ctx,
                                            const sqlapi::ExecuteQueryOutput& out) override;
  // Cancels on a context of its own, bounded by sqlapi::kCleanupTimeout. A
  // statement already finished counts as cancelled.
  Error Stop(const sqlapi::ExecuteQueryOutput& out) override;
  // Always empty, without any AWS call.
  Result<std::vector<std::string>> Regions(const Context& ctx) override;
  Result<std::vector<std::string>> Databases(const Context& ctx,
                                             const sqlapi::Options& options) override;
  Error CancelQuery(const Context& ctx, const sqlapi::Options& options,
                    const std::string& query_id) override;

  // Name listings, every page in order (aws::CollectPages: a missing or
  // empty NextToken ends them, a repeated one or too many pages is an
  // error); an error on any page is returned unchanged. Tables lists option "schema" (default
  // "public"); Columns lists options "schema" and "table".
  Result<std::vector<std::string>> Schemas(const Context& ctx, const sqlapi::Options& options);
  Result<std::vector<std::string>> Tables(const Context& ctx, const sqlapi::Options& options);
  Result<std::vector<std::string>> Columns(const Context& ctx, const sqlapi::Options& options);

  // Secrets tagged "RedshiftQueryOwner" that have a name and an ARN.
  Result<std::vector<ManagedSecret>> Secrets(const Context& ctx);
  // The cluster and user of the secret named by option "secretARN"; no
  // other member of the secret (its password included) is read.
  Result<RedshiftSecret> Secret(const Context& ctx, const sqlapi::Options& options);
  // First page only; entries without identifier, endpoint address and
  // port (and, for clusters, database) are left out.
  Result<std::vector<RedshiftCluster>> Clusters(const Context& ctx);
  Result<std::vector<RedshiftWorkgroup>> Workgroups(const Context& ctx);

  const std::shared_ptr<aws::redshiftdata::Client>& DataClient() const { return data_; }
  const std::shared_ptr<aws::secretsmanager::Client>& SecretsClient() const { return secrets_; }
  const std::shared_ptr<aws::redshift::Client>& ManagementClient() const { return management_; }
  const std::shared_ptr<aws::redshiftserverless::Client>& ServerlessManagementClient() const {
    return serverless_;
  }
  const Settings& settings() const { return *settings_; }
  // The configuration New built the clients from (empty for an API made
  // over given clients).
  const aws::Config& config() const { return config_; }

 private:
  void CancelLostStatement(const Context& ctx, const aws::redshiftdata::ExecuteStatementInput& req);

  using ListNamesCall = Result<aws::redshiftdata::NamesPage> (aws::redshiftdata::Client::*)(
      const Context&, const aws::redshiftdata::ListInput&);
  // Every page of ListDatabases or ListSchemas, names in order.
  Result<std::vector<std::string>> ListNames(const Context& ctx, std::string_view operation,
                                             ListNamesCall call);

  std::shared_ptr<aws::redshiftdata::Client> data_;
  std::shared_ptr<aws::secretsmanager::Client> secrets_;
  std::shared_ptr<aws::redshift::Client> management_;
  std::shared_ptr<aws::redshiftserverless::Client> serverless_;
  std::shared_ptr<const Settings> settings_;
  aws::Config config_;
};

}  // namespace vt::redshift::api

#endif  // VT_REDSHIFT_API_API_H_
