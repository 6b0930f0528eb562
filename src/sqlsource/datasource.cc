#include "sqlsource/datasource.h"

#include <charconv>
#include <cstdlib>

#include "core/error_source.h"
#include "core/format.h"
#include "core/panic.h"
#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"
#include "sqlsource/errors.h"
#include "sqlsource/fanout.h"

namespace vt::sqlsource {

std::shared_ptr<Response> NewResponse(std::shared_ptr<backend::QueryDataResponse> r) {
  return std::make_shared<Response>(std::move(r));
}

Result<sqlutil::Query> GetQuery(const backend::DataQuery& dq, const backend::HeaderMap& headers,
                                bool forward_headers) {
  auto q = sqlutil::GetQuery(dq);
  if (!q.ok()) return PluginError(q.error());
  if (forward_headers) sqlutil::ApplyHeaders(&*q, headers);
  return q;
}

std::shared_ptr<SQLDatasource> SQLDatasource::New(std::shared_ptr<Driver> driver) {
  Check(driver != nullptr, "SQLDatasource::New: nil driver");
  std::shared_ptr<SQLDatasource> ds(new SQLDatasource());
  ds->self_ = ds;
  ds->driver_ = std::move(driver);
  ds->cached_converters_ = ds->driver_->Converters();
  Driver* d = ds->driver_.get();
  ds->query_data_mutator_ = dynamic_cast<QueryDataMutator*>(d);
  ds->query_mutator_ = dynamic_cast<QueryMutator*>(d);
  ds->response_mutator_ = dynamic_cast<ResponseMutator*>(d);
  ds->query_arg_setter_ = dynamic_cast<QueryArgSetter*>(d);
  ds->query_error_mutator_ = dynamic_cast<QueryErrorMutator*>(d);
  ds->check_health_mutator_ = dynamic_cast<CheckHealthMutator*>(d);
  // The default interpolator: the driver's current macros over the
  // built-in ones. The weak reference avoids a cycle through the object.
  std::weak_ptr<Driver> weak_driver = ds->driver_;
  ds->Interpolator = [weak_driver](const Context&, const sqlutil::Query& q,
                                   std::string_view) -> std::pair<std::string, Error> {
    auto drv = weak_driver.lock();
    return sqlutil::Interpolate(q, drv ? drv->Macros() : sqlutil::Macros{});
  };
  return ds;
}

Result<std::shared_ptr<SQLDatasource>> SQLDatasource::NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  std::vector<Connector::Option> options;
  if (ConnectionCacheFactory) options.push_back(Connector::WithCache(ConnectionCacheFactory()));
  auto conn = Connector::New(ctx, driver_, settings, EnableMultipleConnections, std::move(options));
  if (!conn.ok()) return DownstreamError(conn.error());
  connector_ = std::move(*conn);

  auto router = std::make_shared<Router>();
  if (Error err = RegisterRoutes(*router)) return PluginError(err);
  resource_handler_ = router;
  if (ResourceMiddleware) resource_handler_ = ResourceMiddleware(resource_handler_);

  metrics_ = NewMetrics(settings.Name, settings.Type, kEndpointQuery);
  row_limit_ = ResolveRowLimit(ctx);
  row_capacity_hint_ = connector_->driver_settings().RowCapacityHint;
  return self_.lock();
}

int64_t SQLDatasource::ResolveRowLimit(const Context& ctx) const {
  if (!EnableRowLimit) return -1;
  const DriverSettings& ds = connector_->driver_settings();
  if (ds.RowLimit != 0) return ds.RowLimit;
  const log::Logger logger = log::Default().FromContext(ctx);
  if (const char* env = std::getenv("VT_DATAPROXY_ROW_LIMIT"); env != nullptr && *env != '\0') {
    std::string_view s(env);
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0) return v;
    logger.Error(Sprintf("failed setting row limit from environment variable: %s",
                         r.ec == std::errc() && r.ptr == s.data() + s.size()
                             ? Sprintf("row limit must not be negative: %d", v)
                             : Sprintf("strconv.ParseInt: parsing %q: invalid syntax", s)));
  }
  auto sql = backend::VantrelConfigFromContext(ctx).SQL();
  if (sql.ok()) return sql->RowLimit;
  logger.Error(Sprintf("failed setting row limit from sql config: %s", sql.error().Message()));
  if (default_row_limit_ != 0) return default_row_limit_;
  return -1;
}

const DriverSettings& SQLDatasource::GetDriverSettings() const {
  static const DriverSettings kNone;
  return connector_ ? connector_->driver_settings() : kNone;
}

Result<std::shared_ptr<Connection>> SQLDatasource::GetDBFromQuery(const Context& ctx,
                                                                  const sqlutil::Query& q) {
  if (!connector_) return PluginError(ErrNoDefaultConnection);
  VT_ASSIGN_OR_RETURN(auto entry, connector_->GetConnectionFromQuery(ctx, q));
  return entry.second.DB();
}

void SQLDatasource::Dispose() {
  if (connector_) connector_->Dispose();
}

Result<std::shared_ptr<backend::QueryDataResponse>> SQLDatasource::QueryData(
    const Context& ctx, const backend::QueryDataRequest& req) {
  if (!connector_) return PluginError(ErrNoDefaultConnection);
  const backend::HeaderMap headers = req.GetHTTPHeaders();
  auto response = NewResponse(backend::NewQueryDataResponse());
  Context qctx = ctx;
  const backend::QueryDataRequest* request = &req;
  backend::QueryDataRequest mutated;
  if (query_data_mutator_ != nullptr) {
    std::tie(qctx, mutated) = query_data_mutator_->MutateQueryData(ctx, req);
    request = &mutated;
  }
  // One task per query, all at once: queries of a panel are few, and each
  // spends its time waiting on the database.
  RunPerQuery(qctx, request->Queries, *response,
              [this, &qctx, &headers](const backend::DataQuery& q) {
                return AnswerQuery(qctx, headers, q);
              });

  std::vector<Error> errs;
  for (const auto& [ref, dr] : response->response()->Responses) {
    if (dr.Error) errs.push_back(dr.Error);
  }
  Error joined = Join(errs);
  if (joined) log::Default().FromContext(qctx).Error(joined.Message());
  if (connector_->driver_settings().Errors && joined) return joined;
  return response->response();
}

backend::DataResponse SQLDatasource::AnswerQuery(const Context& ctx,
                                                 const backend::HeaderMap& headers,
                                                 const backend::DataQuery& q) {
  auto [frames, err] = HandleQuery(ctx, headers, q);
  if (!err && response_mutator_ != nullptr) {
    auto m = response_mutator_->MutateResponse(ctx, std::move(frames));
    if (m.ok()) {
      frames = std::move(*m);
    } else {
      frames.clear();
      err = PluginError(m.error());
    }
  }
  backend::DataResponse dr;
  dr.Frames = std::move(frames);
  dr.Error = err;
  dr.ErrorSource = ErrorSource(err);
  return dr;
}

std::pair<data::Frames, Error> SQLDatasource::HandleQuery(const Context& ctx,
                                                          const backend::HeaderMap& headers,
                                                          const backend::DataQuery& in) {
  const DriverSettings& ds = connector_->driver_settings();
  const log::Logger logger = log::Default().FromContext(ctx);
  Context qctx = ctx;
  backend::DataQuery dq = in;
  if (query_mutator_ != nullptr) std::tie(qctx, dq) = query_mutator_->MutateQuery(ctx, in);

  auto parsed = GetQuery(dq, headers, ds.ForwardHeaders);
  if (!parsed.ok()) return {{}, parsed.error()};
  sqlutil::Query q = std::move(*parsed);

  auto [sql, merr] = Interpolator(qctx, q, dq.JSON);
  q.RawSQL = std::move(sql);
  if (merr) {
    if (Is(merr, sqlutil::ErrMacroArgumentCount) || Is(merr, ErrMacroArguments) ||
        Is(merr, sqlutil::ErrMacroArgumentsParse) ||
        merr.Message() == ErrMacroArguments.Message()) {
      merr = DownstreamError(merr);
    }
    return {{sqlutil::ErrorFrameFromQuery(q)}, Errorf("%s: %w", "Could not apply macros", merr)};
  }

  std::optional<data::FillMissing> fill = q.FillMissing ? q.FillMissing : ds.FillMode;

  auto selected = connector_->GetConnectionFromQuery(qctx, q);
  if (!selected.ok()) return {{sqlutil::ErrorFrameFromQuery(q)}, selected.error()};
  const std::string key = selected->first;
  CachedConnection conn = selected->second;

  CancelFunc cancel = [] {};
  if (ds.Timeout.count() != 0) std::tie(qctx, cancel) = Context::WithTimeout(qctx, ds.Timeout);
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  sqlutil::Args args;
  if (query_arg_setter_ != nullptr) args = query_arg_setter_->SetQueryArgs(qctx, headers);

  auto make_query = [&](std::shared_ptr<Connection> db, bool thresholds) {
    DBQuery dbq(std::move(db), conn.Settings(), cached_converters_, fill, row_limit_);
    dbq.WithRowCapacityHint(row_capacity_hint_);
    if (thresholds) dbq.WithResponseThresholds(ds.ResponseThresholds);
    return dbq;
  };

  data::Frames frames;
  Error err;
  std::tie(frames, err) = make_query(conn.DB(), true).Run(qctx, q, query_error_mutator_, args);
  if (!err) return {std::move(frames), nullptr};
  if (Is(err, ErrEmptyResult)) return {std::move(frames), nullptr};

  if (Is(err, ErrDatabaseQuery) && !Is(err, kDeadlineExceeded) &&
      ShouldRetry(ds.RetryOn, err.Message())) {
    for (int i = 0; i < ds.Retries; ++i) {
      logger.Warn(Sprintf("query failed: %s. Retrying %d times", err.Message(), i));
      auto db = connector_->Reconnect(qctx, conn, q, key);
      if (!db.ok()) return {{}, DownstreamError(db.error())};
      // Later reconnects replace (and close) this pool, not the first one.
      conn = CachedConnection(*db, conn.Settings());
      if (ds.Pause > 0) (void)qctx.Sleep(std::chrono::seconds(ds.Pause));
      auto [rframes, rerr] = make_query(*db, true).Run(qctx, q, query_error_mutator_, args);
      if (!rerr) return {std::move(rframes), nullptr};
      if (!ShouldRetry(ds.RetryOn, rerr.Message())) return {std::move(rframes), rerr};
      logger.Warn(Sprintf("Retry failed: %s", rerr.Message()));
      frames = std::move(rframes);
    }
  }

  if (Is(err, ErrDatabaseQuery) && ShouldRetry(ds.RetryOn, err.Message()) &&
      !IsDownstreamError(err)) {
    err = DownstreamError(err);
  }

  if (Is(err, kDeadlineExceeded)) {
    for (int i = 0; i < ds.Retries; ++i) {
      logger.Warn(Sprintf("connection timed out. retrying %d times", i));
      auto db = connector_->Reconnect(qctx, conn, q, key);
      if (!db.ok()) continue;
      conn = CachedConnection(*db, conn.Settings());
      auto [rframes, rerr] = make_query(*db, false).Run(qctx, q, query_error_mutator_, args);
      if (!rerr) return {std::move(rframes), nullptr};
      frames = std::move(rframes);
    }
  }
  return {std::move(frames), err};
}

}  // namespace vt::sqlsource
