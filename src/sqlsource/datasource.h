// SQLDatasource: a database driver turned into a data source instance.
//
// Life cycle: the composer builds the framework object with
// `SQLDatasource::New(driver)`, sets the public options, then completes it
// with `NewDatasource(ctx, settings)` (opens the default pool, registers
// the resource routes, resolves the row limit). Instance management later
// calls `Dispose`, which closes every pool.
//
// Connections: the Connector owns every pool of the instance (the default
// one and one per distinct connection arguments). A pool is closed when
// Reconnect replaces it and the last query on it lets go, or at Dispose;
// the driver may keep objects of its own behind a pool (the AWS client
// cache's API clients), but closing the pool is what ends it.
//
// Query flow: QueryData decodes every query once (or takes them decoded
// from its caller), then runs one task (thread) per query, all at once, and
// waits for all; each task expands its query's macros, picks a pool, runs
// the statement with the retry policy of the driver settings and stores
// its answer in the shared Response under its lock. Identical
// queries in flight at the same time share one statement (QueryFlights);
// with the data source setting "resultCacheTTL", successful answers of
// requests that do not come from alerting are kept for that time
// (ResultCache). With a shared store (VT_SQL_RESULT_CACHE_REDIS_URL), the
// same holds across the plugin processes of several host replicas: cached
// answers are also kept in the store, behind the in-process cache, and an
// identical statement runs once for all processes (sharedstore::SharedDo);
// any store failure leaves the query to run as without a store. A query's
// failure stays inside its DataResponse; a fault (vt::Panic or any other
// exception) in one task becomes that query's plugin error.
//
// Thread-safety: after NewDatasource returns, QueryData, CheckHealth and
// CallResource may run concurrently from any number of threads. The public
// options must not change after NewDatasource.
#ifndef VT_SQLSOURCE_DATASOURCE_H_
#define VT_SQLSOURCE_DATASOURCE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/instances/instancemgmt/instance_manager.h"
#include "sqlsource/connector.h"
#include "sqlsource/dbquery.h"
#include "sqlsource/driver.h"
#include "sqlsource/flights.h"
#include "sqlsource/metrics.h"
#include "sqlsource/router.h"
#include "sqlsource/sharedstore/shared_store.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::sqlsource {

// The schema lists of the query editor; implemented by the driver side.
class Completable {
 public:
  virtual ~Completable() = default;
  virtual Result<std::vector<std::string>> Schemas(const Context& ctx,
                                                   const sqlutil::Options& options) = 0;
  virtual Result<std::vector<std::string>> Tables(const Context& ctx,
                                                  const sqlutil::Options& options) = 0;
  virtual Result<std::vector<std::string>> Columns(const Context& ctx,
                                                   const sqlutil::Options& options) = 0;
};

// The QueryDataResponse under construction, with the lock its writers take.
class Response {
 public:
  explicit Response(std::shared_ptr<backend::QueryDataResponse> r) : r_(std::move(r)) {}
  void Set(const std::string& ref_id, backend::DataResponse dr) {
    std::lock_guard<std::mutex> l(mu_);
    r_->Responses[ref_id] = std::move(dr);
  }
  // REQUIRES: no writer is still running.
  const std::shared_ptr<backend::QueryDataResponse>& response() const { return r_; }

 private:
  std::mutex mu_;
  std::shared_ptr<backend::QueryDataResponse> r_;
};
std::shared_ptr<Response> NewResponse(std::shared_ptr<backend::QueryDataResponse> r);

// A request's queries decoded once, by whoever first needs them: one entry
// per query of the request, in order, holding the model or the error of
// sqlutil::GetQuery for that query.
using DecodedQueries = std::vector<Result<sqlutil::Query>>;

// The framework's GetQuery: sqlutil::GetQuery with its error wrapped as a
// plugin error (the downstream source inside still decides), and the
// headers folded into the connection arguments when `forward_headers`.
Result<sqlutil::Query> GetQuery(const backend::DataQuery& dq, const backend::HeaderMap& headers,
                                bool forward_headers);
// The same for a query that sqlutil::GetQuery has already decoded.
Result<sqlutil::Query> GetQuery(const Result<sqlutil::Query>& decoded,
                                const backend::HeaderMap& headers, bool forward_headers);

class SQLDatasource final : public backend::QueryDataHandler,
                            public backend::CheckHealthHandler,
                            public backend::CallResourceHandler,
                            public instancemgmt::InstanceDisposer {
 public:
  using HealthHook = std::function<std::optional<backend::CheckHealthResult>(
      const Context&, const backend::CheckHealthRequest&)>;
  using InterpolatorFunc = std::function<std::pair<std::string, Error>(
      const Context& ctx, const sqlutil::Query& query, std::string_view raw_query_json)>;

  // The framework object for `driver`: keeps its converters and records
  // which optional capabilities it offers. REQUIRES: driver != nullptr.
  static std::shared_ptr<SQLDatasource> New(std::shared_ptr<Driver> driver);

  // ---- set by the composer before NewDatasource ----
  std::shared_ptr<sqlsource::Completable> Completable;
  std::map<std::string, RouteHandler> CustomRoutes;
  bool EnableMultipleConnections = false;
  bool EnableRowLimit = false;
  HealthHook PreCheckHealth;
  HealthHook PostCheckHealth;
  std::function<std::shared_ptr<backend::CallResourceHandler>(
      std::shared_ptr<backend::CallResourceHandler>)>
      ResourceMiddleware;
  InterpolatorFunc Interpolator;  // defaults to the macro interpolator
  std::function<std::shared_ptr<ConnectionCache>()> ConnectionCacheFactory;

  // Completes the instance for `settings`; returns this object. Fails with
  // a downstream error when the connector cannot be built, a plugin error
  // when a custom route redefines a schema route.
  Result<std::shared_ptr<SQLDatasource>> NewDatasource(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings);

  // Decodes the request's queries and answers them as below.
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req) override;
  // Answers `req` from the queries a caller has already decoded; the JSON
  // is decoded again only for what a request or query mutator of the
  // driver has rewritten. A decoding error is the query's plugin error.
  // REQUIRES: decoded.size() == req.Queries.size().
  Result<std::shared_ptr<backend::QueryDataResponse>> QueryData(
      const Context& ctx, const backend::QueryDataRequest& req, DecodedQueries decoded);
  Result<backend::CheckHealthResult> CheckHealth(const Context& ctx,
                                                 const backend::CheckHealthRequest& req) override;
  Error CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                     backend::CallResourceResponseSender& sender) override;
  // Closes every cached pool.
  void Dispose() override;

  const DriverSettings& GetDriverSettings() const;
  int64_t GetRowLimit() const { return row_limit_; }
  // Turns the row limit on with `n` as the last fallback.
  void SetDefaultRowLimit(int64_t n) {
    EnableRowLimit = true;
    default_row_limit_ = n;
  }
  Result<std::shared_ptr<Connection>> GetDBFromQuery(const Context& ctx, const sqlutil::Query& q);

  const QueryFlights& flights() const { return flights_; }
  const sqlsource::Metrics& metrics() const { return metrics_; }

 private:
  // What the request's headers say about how its queries may be answered.
  struct RequestTraits {
    bool from_alert = false;   // alerting: never answered from the cache
    bool har_capture = false;  // records its own exchanges: never shared
  };

  SQLDatasource() = default;
  // The answer to one query: its frames (through the response mutator), or
  // its error with the error's source.
  backend::DataResponse AnswerQuery(const Context& ctx, const backend::HeaderMap& headers,
                                    const RequestTraits& traits, const backend::DataQuery& q,
                                    const Result<sqlutil::Query>& decoded);
  // Expands and answers one decoded query: from the result cache, by
  // joining an identical statement in flight, or by running it.
  std::pair<data::Frames, Error> HandleQuery(const Context& ctx, const backend::HeaderMap& headers,
                                             const RequestTraits& traits,
                                             const backend::DataQuery& dq,
                                             const Result<sqlutil::Query>& decoded);
  // Runs the expanded query on `conn` with the driver's timeout and retry
  // policy. Takes everything by value: it may run on a thread of its own
  // after the request that started it has gone.
  //
  // Retries: a database error whose text contains one of RetryOn, or a
  // deadline the driver reports, gets up to Retries re-runs, each on a
  // fresh pool (Reconnect). The two differ only in how patient they are:
  // a matching error pauses Pause seconds before each re-run and gives up
  // at a failed reconnect or at an error that no longer matches; a
  // timeout skips a failed reconnect and tries again. Either way, the
  // error returned after the last failed re-run is the first one.
  std::pair<data::Frames, Error> RunStatement(Context ctx, sqlutil::Query q, std::string key,
                                              CachedConnection conn, sqlutil::Args args,
                                              std::optional<data::FillMissing> fill);
  // Stores an answer in the process-wide result cache for `ttl`.
  void KeepAnswer(const Context& ctx, const std::string& key, const data::Frames& frames,
                  Clock::duration ttl) const;
  size_t MaxResultCacheBytes(const Context& ctx) const;
  int64_t ResolveRowLimit(const Context& ctx) const;
  Error RegisterRoutes(Router& router);
  RouteHandler SchemaHandler(int kind);

  std::shared_ptr<Driver> driver_;
  std::shared_ptr<Connector> connector_;
  std::shared_ptr<backend::CallResourceHandler> resource_handler_;
  sqlsource::Metrics metrics_;
  int64_t row_limit_ = -1;
  int64_t default_row_limit_ = 0;
  std::vector<sqlutil::Converter> cached_converters_;
  // Optional capabilities of the driver (null when not offered).
  QueryDataMutator* query_data_mutator_ = nullptr;
  QueryMutator* query_mutator_ = nullptr;
  ResponseMutator* response_mutator_ = nullptr;
  QueryArgSetter* query_arg_setter_ = nullptr;
  QueryErrorMutator* query_error_mutator_ = nullptr;
  CheckHealthMutator* check_health_mutator_ = nullptr;
  int64_t row_capacity_hint_ = 0;
  // Identical synchronous queries in flight share one statement.
  QueryFlights flights_;
  // The data source's "resultCacheTTL" (zero: no result cache) and this
  // instance's number in the process-wide cache's keys.
  Clock::duration result_cache_ttl_{};
  uint64_t instance_serial_ = 0;
  // The shared store (null: none configured, or its address is invalid),
  // and what names this data source in its keys: UID and settings update
  // time, the same in every process.
  std::shared_ptr<sharedstore::SharedStore> shared_store_;
  std::string store_identity_;
  std::weak_ptr<SQLDatasource> self_;
};

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_DATASOURCE_H_
