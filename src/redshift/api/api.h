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

#include <atomic>
#include <chrono>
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

// The Data API's server-side waits (WaitTimeSeconds) as one data source
// uses them: how long one call may wait, and whether its endpoint takes the
// member. An endpoint that refused it (a stand-in, a gateway, an older
// service endpoint) is not asked again for kRetryPeriod; then, as at the
// start, a single call asks (a probe) while the others go without, so that
// at most one call per retry period pays for a refusal. A refusal comes
// back at once, while a wait that was taken may hold its answer for 30 s:
// a probe out for kProbeGrace without a refusal lets the others ask too.
//
// Thread-safety: safe for concurrent use (atomics only).
class ServerWaits {
 public:
  // The service's bound of one wait.
  static constexpr std::chrono::seconds kMaxWait{30};
  // What the HTTP client's time limit must leave beyond a wait: the
  // exchange itself.
  static constexpr std::chrono::seconds kMargin{5};
  static constexpr std::chrono::minutes kRetryPeriod{5};
  static constexpr std::chrono::milliseconds kProbeGrace{500};

  // How a call may use the member.
  enum class Use {
    kNo,     // without it
    kYes,    // with it
    kProbe,  // with it, and its answer decides for everyone: the caller
             // must report Accepted, Refused or Abandoned
  };

  // `http_timeout`: the HTTP client's time limit for one call (zero: none).
  explicit ServerWaits(std::chrono::nanoseconds http_timeout = std::chrono::nanoseconds::zero());

  // The longest wait one call may ask for: kMaxWait, or less to fit the
  // HTTP time limit with kMargin; zero (none) while a refusal is
  // remembered.
  std::chrono::seconds MaxWait(Clock::time_point now) const;
  Use Take(Clock::time_point now);
  // The member was taken (the endpoint waits).
  void Accepted();
  // The member was refused: not asked for until now + kRetryPeriod.
  void Refused(Clock::time_point now);
  // A probe ended without telling either (its call failed otherwise).
  void Abandoned();

 private:
  enum State : int { kUnknown, kTaken, kRefused };
  const std::chrono::seconds cap_;
  std::atomic<int> state_{kUnknown};
  std::atomic<int64_t> refused_until_{0};  // Clock ticks
  std::atomic<bool> probing_{false};
  std::atomic<int64_t> probe_started_{0};  // Clock ticks
};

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
  // The server-side waits of the data source, sized to its HTTP client
  // once ConfigFor has built it.
  std::shared_ptr<ServerWaits> Waits();

 private:
  Result<aws::Config> Build(const Context& ctx) VT_REQUIRES(mu_);

  const std::shared_ptr<const Settings> base_;
  Mutex mu_;
  std::optional<aws::Config> config_ VT_GUARDED_BY(mu_);
  std::shared_ptr<ServerWaits> waits_ VT_GUARDED_BY(mu_);
  std::chrono::nanoseconds http_timeout_ VT_GUARDED_BY(mu_){0};  // set by Build
};

// What ExecuteWaiting learnt.
struct StartedStatement {
  std::string ID;
  // The statement's status when the answer left, and whether it has a
  // result set; absent when the answer did not say.
  std::optional<std::string> Status;
  std::optional<bool> HasResultSet;
};

class API final : public sqlapi::AWSAPI {
 public:
  // Builds the four service clients over `shared`'s configuration for
  // `settings`; without `shared`, over a configuration of its own (HTTP
  // client, credentials) built from `settings`.
  static Result<std::shared_ptr<API>> New(const Context& ctx,
                                          std::shared_ptr<const Settings> settings,
                                          std::shared_ptr<DataSourceClients> shared = nullptr);

  // `waits`: the data source's server-side waits (a fresh set when null).
  API(std::shared_ptr<aws::redshiftdata::Client> data,
      std::shared_ptr<aws::secretsmanager::Client> secrets,
      std::shared_ptr<aws::redshift::Client> management,
      std::shared_ptr<aws::redshiftserverless::Client> serverless,
      std::shared_ptr<const Settings> settings, std::shared_ptr<ServerWaits> waits = nullptr);

  // Sends the statement with a fresh idempotency token. When the call fails
  // because `ctx` ended, the statement may still have started: it is looked
  // up again with the same token on a fresh, short context and cancelled;
  // the error returned is the call's.
  Result<sqlapi::ExecuteQueryOutput> Execute(const Context& ctx,
                                             const sqlapi::ExecuteQueryInput& in) override;
  // Execute with a server-side wait of `wait` (zero: none): the answer
  // comes when the statement has ended or the wait is over. An endpoint
  // that refuses the member (a 400 validation or unknown-parameter answer)
  // is asked again at once without it, and the refusal is remembered for
  // the data source (ServerWaits); a statement whose answer is lost is
  // found again and cancelled as for Execute.
  Result<StartedStatement> ExecuteWaiting(const Context& ctx, const sqlapi::ExecuteQueryInput& in,
                                          std::chrono::seconds wait);
  // Status with a server-side wait of `wait` (zero: none): the answer comes
  // when the statement has ended or the wait is over. A refused member is
  // handled as for ExecuteWaiting; too many waiters on the statement fail
  // with an error for which Is(err, sqlapi::kErrTooManyWaiters) holds.
  Result<sqlapi::ExecuteQueryStatus> StatusWaiting(const Context& ctx,
                                                   const sqlapi::ExecuteQueryOutput& out,
                                                   std::chrono::seconds wait);
  // The longest server-side wait a call may ask for now (ServerWaits).
  std::chrono::seconds MaxServerWait() const;
  const std::shared_ptr<ServerWaits>& waits() const { return waits_; }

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
  void CancelLostStatement(const Context& ctx, aws::redshiftdata::ExecuteStatementInput req);
  // The outcome `out` of a call made with the wait member (`use`): a
  // refusal of the member is remembered and the call made again without
  // it (`again`); a probe reports what it learnt.
  template <class T, class Again>
  Result<T> SettleWait(const Context& ctx, ServerWaits::Use use, Result<T> out, Again again);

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
  // Shared by every API of the data source (DataSourceClients).
  std::shared_ptr<ServerWaits> waits_;
};

}  // namespace vt::redshift::api

#endif  // VT_REDSHIFT_API_API_H_
