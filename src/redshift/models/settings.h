// The settings of one configured Redshift data source: the AWS settings
// plus the cluster or workgroup, database and database identity to use.
//
// A record is filled by Load from the stored instance settings and then
// adjusted by Apply with the connection arguments of a query or resource
// call. It holds secrets (keys, session token): never log or format it.
//
// Thread-safety: a loaded record is read-only and may be shared.
#ifndef VT_REDSHIFT_MODELS_SETTINGS_H_
#define VT_REDSHIFT_MODELS_SETTINGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "awssupport/awsds/settings.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::redshift::models {

// "__default" as a connection argument keeps the configured value.
inline constexpr std::string_view kDefaultArgument = "__default";

// The Secrets Manager secret chosen in the editor ("name", "arn").
struct ManagedSecret {
  std::string Name;
  std::string ARN;
};

struct RedshiftDataSourceSettings : public awsds::AWSDatasourceSettings {
  // The instance settings the record was loaded from.
  backend::DataSourceInstanceSettings Config;
  std::string ClusterIdentifier;        // "clusterIdentifier"
  std::string WorkgroupName;            // "workgroupName"
  std::string Database;                 // "database"
  bool UseServerless = false;           // "useServerless": a serverless workgroup, else a cluster
  bool UseManagedSecret = false;        // "useManagedSecret": authenticate with ManagedSecret
  bool WithEvent = false;               // "withEvent": passed on every statement
  std::string DBUser;                   // "dbUser": user for temporary credentials
  models::ManagedSecret ManagedSecret;  // "managedSecret"

  // Fills the record from `settings`: JSONData (when longer than one byte;
  // keys matched exactly, else without regard to case), the secret keys
  // "accessKey", "secretKey" and "sessionToken", and a copy of the settings
  // in Config. Malformed JSONData gives
  // "could not unmarshal DatasourceSettings json: <reason>".
  Error Load(const backend::DataSourceInstanceSettings& settings);

  // Applies the connection arguments "region" ("__default": DefaultRegion)
  // and "database" ("__default" or empty: unchanged).
  void Apply(const sqlutil::Options& options);

  // The connection arguments Apply reads; no other argument changes a
  // record loaded from the same instance settings.
  static std::vector<std::string> ApplyOptions() {
    return {std::string(kRegionArgument), std::string(kDatabaseArgument)};
  }
  static constexpr std::string_view kRegionArgument = "region";
  static constexpr std::string_view kDatabaseArgument = "database";
};

}  // namespace vt::redshift::models

#endif  // VT_REDSHIFT_MODELS_SETTINGS_H_
