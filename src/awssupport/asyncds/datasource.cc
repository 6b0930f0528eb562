/*
 * Routes a query request either to the wrapped SQL data source or through start, poll and fetch
 * steps on an asynchronous database. QueryData decodes the queries and picks one flow for the
 * whole request; in the asynchronous flow HandleAsyncQuery gets its database from
 * GetAsyncDBFromQuery and does one step for each query. NewDatasource has to run first, because it
 * stores the default entry (database and settings) that later calls look up by data source key.
 * That entry and the cache of databases for connection arguments are shared by concurrent calls
 * under connections_mu_.
 */
#include "awssupport/asyncds/datasource.h"

#include <utility>

#include "core/error_source.h"
#include "core/format.h"
#include "core/input_error.h"
#include "core/json.h"
#include "core/panic.h"
#include "sdk/log/log.h"
#include "sqlsource/dbquery.h"
#include "sqlsource/errors.h"
#include "sqlsource/fanout.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::asyncds {
namespace {

// Compared exactly, so a flow named "Async" selects the synchronous path.
constexpr std::string_view kAsyncFlow = "async";
// For this header and the next one the presence alone counts; QueryData does not look at the
// value.
constexpr std::string_view kFromAlertHeader = "FromAlert";
constexpr std::string_view kFromExprHeader = "http_X-Vantrel-From-Expr";
constexpr std::string_view kQueryJSONPrefix = "error unmarshaling query JSON to the Query Model: ";

// A JSON member of `obj` that must be a string (or null) when present.
Result<std::string> StringMember(const JsonValue& obj, std::string_view key,
                                 std::string_view field) {
  // Absent and null both give an empty string, so the caller cannot tell them from "". `key` is
  // what is looked up, `field` the path shown in the error: "queryFlow" is reported as
  // "meta.queryFlow".
  JsonValue v = obj.Get(key);
  if (!v.valid() || v.IsNull()) return std::string();
  if (!v.IsString()) return FieldTypeError(field, "a string", v.TypeName());
  return std::string(*v.GetString());
}

// The frame has no fields: the statement's ID and status travel in its meta, next to the SQL that
// was run.
std::shared_ptr<data::Frame> AnswerFrame(const sqlutil::Query& q, std::string_view id,
                                         std::string_view status) {
  auto frame = std::make_shared<data::Frame>();
  frame->meta = std::make_shared<data::FrameMeta>();
  frame->meta->executed_query_string = q.RawSQL;
  frame->meta->custom = QueryMetaJSON(id, status);
  return frame;
}

}  // namespace

std::string QueryMetaJSON(std::string_view query_id, std::string_view status) {
  JsonWriter w;
  w.BeginObject().Key("queryID").String(query_id).Key("status").String(status).EndObject();
  return w.Take();
}

std::string DatasourceKey(const backend::DataSourceInstanceSettings& settings) {
  return settings.UID.empty() ? Sprintf("%d", settings.ID) : settings.UID;
}

std::string ArgsConnectionKey(std::string_view datasource_key, std::string_view args) {
  // The lengths mark where each part ends: ("a-b", "c") gives "3:a-b1:c" while ("a", "b-c") gives
  // "1:a3:b-c".
  return Sprintf("%d:%s%d:%s", datasource_key.size(), datasource_key, args.size(), args);
}

DecodedQuery DecodeQuery(const backend::DataQuery& dq) {
  DecodedQuery out;
  std::string id, flow;
  // The callback below returns nothing, so it reports its failure through this variable. It stays
  // apart from out.sql, which can be valid while the asynchronous members are not.
  Error async_error;
  // The asynchronous members come from the same parse as the SQL model.
  out.sql = sqlutil::GetQuery(dq, [&](const JsonValue& root) {
    auto got_id = StringMember(root, "queryID", "queryID");
    if (!got_id.ok()) {
      async_error = got_id.error();
      return;
    }
    id = std::move(*got_id);
    JsonValue meta = root.Get("meta");
    // Without "meta" the flow stays empty, which later sends the query down the synchronous path;
    // it is not an error.
    if (!meta.valid() || meta.IsNull()) return;
    if (!meta.IsObject()) {
      async_error = FieldTypeError("meta", "an object", meta.TypeName());
      return;
    }
    auto got_flow = StringMember(meta, "queryFlow", "meta.queryFlow");
    if (!got_flow.ok()) {
      async_error = got_flow.error();
      return;
    }
    flow = std::move(*got_flow);
  });
  if (!out.sql.ok()) {
    std::string cause = out.sql.error().Message();
    // The Errorf below adds the text of ErrQueryJSON again; without this cut the message would
    // carry the prefix twice.
    if (cause.rfind(kQueryJSONPrefix, 0) == 0) cause.erase(0, kQueryJSONPrefix.size());
    // %w lets Is find ErrQueryJSON, while %v copies just the text of the cause, so the error
    // source attached to out.sql's error does not pass to out.async.
    out.async = Errorf("%w: %v", sqlutil::ErrQueryJSON, cause);
  } else if (async_error) {
    out.async = Errorf("%w: %v", sqlutil::ErrQueryJSON, async_error.Message());
  } else {
    // The SQL model is copied, not moved, because QueryData may still hand out.sql to the
    // synchronous flow.
    out.async = AsyncQuery{*out.sql, std::move(id), std::move(flow)};
  }
  return out;
}

Result<AsyncQuery> GetQuery(const backend::DataQuery& dq) { return DecodeQuery(dq).async; }

AsyncAWSDatasource::AsyncAWSDatasource(std::shared_ptr<sqlsource::SQLDatasource> sql,
                                       std::shared_ptr<AsyncDriver> driver)
    : sql_(std::move(sql)), driver_(std::move(driver)) {
  Check(sql_ != nullptr && driver_ != nullptr, "AsyncAWSDatasource: nil data source or driver");
}

// Returns a copy, so the caller can use the entry after the lock is released. No value means that
// nothing was stored for the key; a value with a null db means that opening was deferred.
std::optional<AsyncAWSDatasource::DBConnection> AsyncAWSDatasource::LoadDefault(
    const std::string& key) {
  MutexLock l(connections_mu_);
  auto it = default_connections_.find(key);
  if (it == default_connections_.end()) return std::nullopt;
  return it->second;
}

void AsyncAWSDatasource::StoreDefault(const std::string& key, DBConnection conn) {
  MutexLock l(connections_mu_);
  default_connections_[key] = std::move(conn);
}

Result<std::shared_ptr<AsyncAWSDatasource>> AsyncAWSDatasource::NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  const std::string key = DatasourceKey(settings);
  // A failure here does not end the creation: the entry is stored with a null db, and
  // EnsureDefaultAsyncDB tries again on first use.
  auto db = driver_->GetAsyncDB(ctx, settings, "");
  std::shared_ptr<sqlapi::AsyncDB> opened;
  if (db.ok()) {
    opened = std::move(*db);
  } else {
    log::Default().FromContext(ctx).Debug("async DB not ready at init; deferring connect",
                                          {"error", db.error()});
  }
  // Stored even without a database, since the late opening needs these settings and a missing
  // entry is answered with ErrNoDefaultConnection.
  StoreDefault(key, DBConnection{std::move(opened), settings});
  auto created = sql_->NewDatasource(ctx, settings);
  if (!created.ok()) return created.error();
  // Requires that this object is already owned by a std::shared_ptr.
  return shared_from_this();
}

Result<std::shared_ptr<backend::QueryDataResponse>> AsyncAWSDatasource::QueryData(
    const Context& ctx, const backend::QueryDataRequest& req) {
  bool async = req.Headers.count(std::string(kFromAlertHeader)) == 0 &&
               req.Headers.count(std::string(kFromExprHeader)) == 0;
  // Every query is decoded here, once; either flow takes the result.
  sqlsource::DecodedQueries decoded;
  std::vector<AsyncQuery> async_queries;
  decoded.reserve(req.Queries.size());
  async_queries.reserve(req.Queries.size());
  for (const backend::DataQuery& dq : req.Queries) {
    DecodedQuery q = DecodeQuery(dq);
    // `async` can go from true to false but not back, so one query that fails to decode or names
    // another flow makes the whole request synchronous. The error is logged here, not returned;
    // the SQL data source gets the query's own SQL result.
    if (async && !q.async.ok()) {
      log::Default().FromContext(ctx).Error("Error parsing query", {"error", q.async.error()});
      async = false;
    } else if (async && q.async->QueryFlow != kAsyncFlow) {
      async = false;
    }
    // As long as `async` holds, each query adds one entry, so the positions here match those in
    // req.Queries. The lookup by position below relies on that.
    if (async) async_queries.push_back(std::move(*q.async));
    // Filled for every query, even after the flow was decided, because the synchronous path needs
    // the complete list.
    decoded.push_back(std::move(q.sql));
  }
  if (!async) return sql_->QueryData(ctx, req, std::move(decoded));

  const std::string key = req.PluginContext.DataSourceInstanceSettings
                              ? DatasourceKey(*req.PluginContext.DataSourceInstanceSettings)
                              : DatasourceKey({});
  auto response = sqlsource::NewResponse(backend::NewQueryDataResponse());
  // RunPerQuery hands each task a reference into req.Queries, which gives
  // the query's position.
  const backend::DataQuery* first = req.Queries.data();
  sqlsource::RunPerQuery(ctx, req.Queries, *response, [&](const backend::DataQuery& dq) {
    // The distance from the first element is the index: for the third query &dq - first is 2. The
    // decoded query is passed by value, so HandleAsyncQuery may change its SQL.
    auto [frames, err] =
        HandleAsyncQuery(ctx, dq, async_queries[static_cast<size_t>(&dq - first)], key);
    backend::DataResponse dr;
    dr.Frames = std::move(frames);
    dr.Error = err;
    // An error that carries no source leaves the field empty.
    if (err) dr.ErrorSource = ErrorSourceOf(err).value_or("");
    return dr;
  });
  return response->response();
}

std::pair<data::Frames, Error> AsyncAWSDatasource::HandleAsyncQuery(const Context& ctx,
                                                                    const backend::DataQuery& dq,
                                                                    AsyncQuery q,
                                                                    const std::string& key) {
  // Captures q by reference, so a failure after the macros were applied builds its frame from the
  // expanded SQL.
  auto fail = [&](Error err) -> std::pair<data::Frames, Error> {
    return {{sqlutil::ErrorFrameFromQuery(q.query)}, std::move(err)};
  };

  auto [sql, merr] = sql_->Interpolator(ctx, q.query, dq.JSON);
  // Assigned before merr is checked, so the error frame shows what the interpolator returned.
  q.query.RawSQL = std::move(sql);
  if (merr) return fail(Errorf("%s: %w", "Could not apply macros", merr));

  // The query's own fill mode wins; the driver's is the fallback.
  std::optional<data::FillMissing> fill =
      q.query.FillMissing ? q.query.FillMissing : sql_->GetDriverSettings().FillMode;

  auto db = GetAsyncDBFromQuery(ctx, q, key);
  if (!db.ok()) return fail(db.error());

  if (q.QueryID.empty()) {
    std::string id;
    // The database is first asked for a statement it already has for this SQL. If it finds one,
    // that ID is answered and nothing new is started; the status reads "started" in both cases.
    auto found = (*db)->GetQueryID(ctx, q.query.RawSQL, {});
    if (!found.ok()) return fail(found.error());
    if (found->found) {
      id = found->id;
    } else {
      auto started = (*db)->StartQuery(ctx, q.query.RawSQL, {});
      if (!started.ok()) return fail(started.error());
      id = std::move(*started);
    }
    return {{AnswerFrame(q.query, id, "started")}, nullptr};
  }

  auto status = (*db)->QueryStatus(ctx, q.QueryID);
  if (!status.ok()) return fail(status.error());
  // Failed and canceled statements also leave here, as a status with no error; the client has to
  // read the status to notice them.
  if (*status != sqlapi::QueryStatus::kFinished) {
    return {{AnswerFrame(q.query, q.QueryID, sqlapi::QueryStatusText(*status))}, nullptr};
  }

  // The rows of a finished statement are fetched through the SQL data
  // source's pool for the query, which hands them over by statement ID.
  auto entry = LoadDefault(key);
  // The entry is present by now, since GetAsyncDBFromQuery fails when there is none for the key.
  backend::DataSourceInstanceSettings settings =
      entry ? entry->settings : backend::DataSourceInstanceSettings{};
  auto pool = sql_->GetDBFromQuery(ctx, q.query);
  if (!pool.ok()) return fail(pool.error());
  sqlsource::DBQuery dbq(*pool, settings, driver_->Converters(), fill, sql_->GetRowLimit());
  // The named argument tells the driver's connection which finished statement to read.
  const sqlutil::Args args{sqlutil::Arg{"queryID", q.QueryID}};
  auto [frames, err] = dbq.Run(ctx, q.query, nullptr, args);
  // A finished statement without rows is a success, so ErrEmptyResult is dropped and the code
  // below makes sure that a first frame exists to carry the status.
  if (err && !Is(err, sqlsource::ErrEmptyResult)) return {std::move(frames), err};
  if (frames.empty()) frames.push_back(std::make_shared<data::Frame>());
  if (!frames[0]->meta) frames[0]->meta = std::make_shared<data::FrameMeta>();
  frames[0]->meta->custom = QueryMetaJSON(q.QueryID, "finished");
  return {std::move(frames), nullptr};
}

Result<std::shared_ptr<sqlapi::AsyncDB>> AsyncAWSDatasource::GetAsyncDBFromQuery(
    const Context& ctx, const AsyncQuery& q, const std::string& key) {
  const bool multiple = sql_->EnableMultipleConnections;
  const std::string& args = q.query.ConnectionArgs;
  // Arguments sent while the feature is off are refused before any database is opened.
  if (!multiple && !args.empty()) return PluginError(sqlsource::ErrConnectionArgsDisabled);
  // Comes before the cache lookup, so a query with its own arguments also needs a default entry
  // and a default database that opens.
  VT_ASSIGN_OR_RETURN(auto db, EnsureDefaultAsyncDB(ctx, key));
  if (multiple && !args.empty()) {
    const std::string args_key = ArgsConnectionKey(key, args);
    {
      MutexLock l(connections_mu_);
      // Get returns a pointer into the cache, so the shared_ptr is copied while the lock is held;
      // a later Put may evict the entry.
      if (std::shared_ptr<sqlapi::AsyncDB>* found = args_connections_.Get(args_key)) return *found;
    }
    auto def = LoadDefault(key);
    backend::DataSourceInstanceSettings settings =
        def ? def->settings : backend::DataSourceInstanceSettings{};
    // Opened without holding connections_mu_, so a slow driver does not block lookups by other
    // queries.
    VT_ASSIGN_OR_RETURN(auto opened, driver_->GetAsyncDB(ctx, settings, args));
    MutexLock l(connections_mu_);
    args_connections_.Put(args_key, opened);
    return opened;
  }
  return db;
}

// Checks, locks, then checks again. The first look keeps the usual case, an open database, free of
// async_db_mu_.
Result<std::shared_ptr<sqlapi::AsyncDB>> AsyncAWSDatasource::EnsureDefaultAsyncDB(
    const Context& ctx, const std::string& key) {
  auto entry = LoadDefault(key);
  if (!entry) return PluginError(sqlsource::ErrNoDefaultConnection);
  if (entry->db) return entry->db;
  MutexLock l(async_db_mu_);
  // Another thread may have opened the database while this one waited for the lock; without the
  // second look, each waiting thread would open its own. LoadDefault takes connections_mu_ inside
  // async_db_mu_, and this order must be kept.
  entry = LoadDefault(key);
  if (!entry) return PluginError(sqlsource::ErrNoDefaultConnection);
  if (entry->db) return entry->db;
  // On failure the entry keeps its null db, so the next call tries again.
  VT_ASSIGN_OR_RETURN(auto db, driver_->GetAsyncDB(ctx, entry->settings, ""));
  StoreDefault(key, DBConnection{db, entry->settings});
  return db;
}

Result<backend::CheckHealthResult> AsyncAWSDatasource::CheckHealth(
    const Context& ctx, const backend::CheckHealthRequest& req) {
  const backend::DataSourceInstanceSettings settings =
      req.PluginContext.DataSourceInstanceSettings.value_or(backend::DataSourceInstanceSettings{});
  // A check may itself open a deferred default database, so it can turn an instance that failed at
  // creation into a working one.
  auto db = EnsureDefaultAsyncDB(ctx, DatasourceKey(settings));
  if (!db.ok()) {
    // This error gets a message of its own that names the UID; others are shown as they are.
    if (Is(db.error(), sqlsource::ErrNoDefaultConnection)) {
      return backend::CheckHealthResult{
          backend::HealthStatus::kError,
          "No database connection found for datasource uid: " + settings.UID, ""};
    }
    return backend::CheckHealthResult{backend::HealthStatus::kError, db.error().Message(), ""};
  }
  if (Error err = (*db)->Ping(ctx)) {
    return backend::CheckHealthResult{backend::HealthStatus::kError, err.Message(), ""};
  }
  return backend::CheckHealthResult{backend::HealthStatus::kOk, "Data source is working", ""};
}

Error AsyncAWSDatasource::CallResource(const Context& ctx, const backend::CallResourceRequest& req,
                                       backend::CallResourceResponseSender& sender) {
  return sql_->CallResource(ctx, req, sender);
}

void AsyncAWSDatasource::Dispose() { sql_->Dispose(); }

}  // namespace vt::asyncds
