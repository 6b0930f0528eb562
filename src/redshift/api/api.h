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
#include <string>
#include <vector>

#include "aws/services/management.h"
#include "aws/services/redshiftdata.h"
#include "awssupport/sqlapi/api.h"
#include "awssupport/sqlapi/async_db.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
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

class API final : public awssql::AWSAPI {
 public:
  // Builds the AWS client configuration from `settings` (HTTP client from
  // the instance settings, credentials by auth type, resolved region, user
  // agent "Redshift") and the four service clients.
  static Result<std::shared_ptr<API>> New(const Context& ctx,
                                          std::shared_ptr<const Settings> settings);

  API(std::shared_ptr<aws::redshiftdata::Client> data,
      std::shared_ptr<aws::secretsmanager::Client> secrets,
      std::shared_ptr<aws::redshift::Client> management,
      std::shared_ptr<aws::redshiftserverless::Client> serverless,
      std::shared_ptr<const Settings> settings);

  Result<awssql::ExecuteQueryOutput> Execute(const Context& ctx,
                                             const awssql::ExecuteQueryInput& in) override;
  // Statements are never looked up by text: always not found.
  Result<awsds::FoundQuery> GetQueryID(const Context& ctx, std::string_view query,
                                       const sqlutil::Args& args);
  // Finished for FAILED, FINISHED and ABORTED; a statement that reports an
  // error text fails with it instead.
  Result<awssql::ExecuteQueryStatus> Status(const Context& ctx,
                                            const awssql::ExecuteQueryOutput& out) override;
  // Cancels on a context of its own. A statement already finished counts
  // as cancelled.
  Error Stop(const awssql::ExecuteQueryOutput& out) override;
  // Always empty, without any AWS call.
  Result<std::vector<std::string>> Regions(const Context& ctx) override;
  Result<std::vector<std::string>> Databases(const Context& ctx,
                                             const awssql::Options& options) override;
  Error CancelQuery(const Context& ctx, const awssql::Options& options,
                    const std::string& query_id) override;

  // Name listings, every page in order; an error on any page is returned
  // unchanged. Tables lists option "schema" (default "public"); Columns
  // lists options "schema" and "table".
  Result<std::vector<std::string>> Schemas(const Context& ctx, const awssql::Options& options);
  Result<std::vector<std::string>> Tables(const Context& ctx, const awssql::Options& options);
  Result<std::vector<std::string>> Columns(const Context& ctx, const awssql::Options& options);

  // Secrets tagged "RedshiftQueryOwner" that have a name and an ARN.
  Result<std::vector<ManagedSecret>> Secrets(const Context& ctx);
  // The cluster and user of the secret named by option "secretARN"; no
  // other member of the secret (its password included) is read.
  Result<RedshiftSecret> Secret(const Context& ctx, const awssql::Options& options);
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

 private:
  std::shared_ptr<aws::redshiftdata::Client> data_;
  std::shared_ptr<aws::secretsmanager::Client> secrets_;
  std::shared_ptr<aws::redshift::Client> management_;
  std::shared_ptr<aws::redshiftserverless::Client> serverless_;
  std::shared_ptr<const Settings> settings_;
};

}  // namespace vt::redshift::api

#endif  // VT_REDSHIFT_API_API_H_
