// AsyncAWSDatasource: the SQL data source of an AWS database with an
// asynchronous query flow for long statements.
//
// A request whose every query asks for the asynchronous flow ("meta":
// {"queryFlow": "async"}), and that comes neither from an alert nor from an
// expression, is answered without waiting for its statements: a query
// without "queryID" starts its statement and answers the new ID with the
// status "started"; a query with "queryID" answers the statement's status
// and, once it has finished, its rows. Every other request goes unchanged
// to the wrapped SQL data source, which runs its statements synchronously.
//
// Decoding: QueryData decodes each query's JSON once (DecodeQuery) and
// hands the result on: to HandleAsyncQuery, or, for a synchronous request,
// to the SQL data source, which does not decode it again.
//
// Connections: this object owns the asynchronous databases of the
// asynchronous flow and nothing else. The default one of the data source
// (its key: UID, or ID when the UID is empty) may be opened late, at most
// once at a time under `async_db_mu_`. Databases for a query's own
// connection arguments are cached by data source key and raw
// connectionArgs, both length-prefixed so that no two pairs meet in one
// key; at most kMaxArgsConnections of them are kept, the least recently
// used going first. They are never closed: an asynchronous database holds
// no connection of its own (the HTTP connections belong to the driver's
// API clients), so dropping it from the map, or this object, ends it.
// The synchronous flow, and the fetch of a finished statement's rows, use
// the pools of the SQL data source's Connector, which owns and closes them.
//
// Thread-safety: after NewDatasource, QueryData, CheckHealth and
// CallResource may run concurrently from any number of threads.
#ifndef VT_AWSSUPPORT_ASYNCDS_DATASOURCE_H_
#define VT_AWSSUPPORT_ASYNCDS_DATASOURCE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "awssupport/sqlapi/async_db.h"
#include "awssupport/sqlapi/lru_cache.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/instances/instancemgmt/instance_manager.h"
#include "sqlsource/datasource.h"
#include "sqlsource/driver.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::asyncds {

// A SQL driver that can also hand out an asynchronous database.
class AsyncDriver : public sqlsource::Driver {
 public:
  // `connection_args` is the raw JSON of a query's connection arguments,
  // empty for the default connection.
  virtual Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings,
      std::string_view connection_args) = 0;
};

// The SQL query model plus the asynchronous additions.
struct AsyncQuery {
  sqlutil::Query query;
  std::string QueryID;    // "queryID": the statement to follow
  std::string QueryFlow;  // "meta": {"queryFlow": ...}; "async" selects the flow
};

// One query decoded for both flows from a single parse of its JSON: the
// SQL model (what the SQL data source takes, with sqlutil::GetQuery's
// error) and the asynchronous query (with GetQuery's error). A query whose
// asynchronous members are malformed may still run synchronously.
struct DecodedQuery {
  Result<sqlutil::Query> sql = Error::New("not decoded");
  Result<AsyncQuery> async = Error::New("not decoded");
};
DecodedQuery DecodeQuery(const backend::DataQuery& dq);

// Decodes the query's JSON; failure: "error unmarshaling query JSON to the
// Query Model: <cause>".
Result<AsyncQuery> GetQuery(const backend::DataQuery& dq);

// The frame meta "custom" object of asynchronous answers:
// {"queryID":...,"status":...}.
std::string QueryMetaJSON(std::string_view query_id, std::string_view status);

class AsyncAWSDatasource final : public std::enable_shared_from_this<AsyncAWSDatasource>,
                                 public instancemgmt::Instance,
                                 public backend::QueryDataHandler,
                                 public backend::CheckHealthHandler,
                                 public backend::CallResourceHandler,
                                 public instancemgmt::InstanceDisposer {
 public:
  // REQUIRES: sql and driver != nullptr; `sql` was built on `driver`.
  AsyncAWSDatasource(std::shared_ptr<sqlsource::SQLDatasource> sql,
                     std::shared_ptr<AsyncDriver> driver);

  // Opens the default asynchronous database (deferred when that fails),
  // then completes the SQL data source for `settings`; returns this object
  // or the SQL data source's error.
  Result<std::shared_ptr<AsyncAWSDatasource>> NewDatasource(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings);

  // Never fails; per-query failures stay in their responses.
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override;
  // Pings the default asynchronous database; never fails.
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override;
  // Closes the SQL data source's pools. The asynchronous databases are not
  // closed: they hold no connection of their own.
  void Dispose() override;

  sqlsource::SQLDatasource& sql() { return *sql_; }

  static constexpr size_t kMaxArgsConnections = 64;

 private:
  struct DBConnection {
    std::shared_ptr<sqlapi::AsyncDB> db;  // null while it could not be opened
    backend::DataSourceInstanceSettings settings;
  };

  // `q` is `dq` decoded; `key` the data source key.
  std::pair<data::Frames, Error> HandleAsyncQuery(const Context& ctx, const backend::DataQuery& dq,
                                                  AsyncQuery q, const std::string& key);
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDBFromQuery(const Context& ctx,
                                                               const AsyncQuery& q,
                                                               const std::string& key);
  // `key`: the data source key.
  Result<std::shared_ptr<sqlapi::AsyncDB>> EnsureDefaultAsyncDB(const Context& ctx,
                                                                const std::string& key);
  std::optional<DBConnection> LoadDefault(const std::string& key);
  void StoreDefault(const std::string& key, DBConnection conn);

  std::shared_ptr<sqlsource::SQLDatasource> sql_;
  std::shared_ptr<AsyncDriver> driver_;
  Mutex connections_mu_;  // guards the two maps below only
  // By data source key.
  std::map<std::string, DBConnection, std::less<>> default_connections_
      VT_GUARDED_BY(connections_mu_);
  // By ArgsConnectionKey.
  sqlapi::LruCache<std::string, std::shared_ptr<sqlapi::AsyncDB>> args_connections_
      VT_GUARDED_BY(connections_mu_) =
          sqlapi::LruCache<std::string, std::shared_ptr<sqlapi::AsyncDB>>(kMaxArgsConnections);
  Mutex async_db_mu_;  // serialises the late opening of a default database
};

// The connection key of a data source: its UID, or its ID when the UID is
// empty.
std::string DatasourceKey(const backend::DataSourceInstanceSettings& settings);
// The cache key of the database for a query's raw connection arguments:
// "<len>:<datasource key><len>:<args>", distinct for distinct pairs.
std::string ArgsConnectionKey(std::string_view datasource_key, std::string_view args);

}  // namespace vt::asyncds

#endif  // VT_AWSSUPPORT_ASYNCDS_DATASOURCE_H_
