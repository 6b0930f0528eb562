/*
 * Answers the queries of one data source instance by turning each into a database statement, and
 * avoids running the same statement twice where it can. A request is decoded and split into one
 * task per query; each task expands macros, chooses a connection pool and then looks for an answer
 * in the process-wide cache, in the store shared between processes and among the statements
 * already running. Only when none has it does the statement run, with reconnects and retries as
 * the driver's settings allow. The driver's optional interfaces can change the request, query,
 * arguments, errors or response on the way. An instance must be given its connector by
 * NewDatasource before it can answer queries, and frames that may be shared are copied before
 * anything is added to them.
 */
#include "sqlsource/datasource.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "core/error_source.h"
#include "core/format.h"
#include "core/panic.h"
#include "core/time.h"
#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"
#include "sqlsource/errors.h"
#include "sqlsource/fanout.h"
#include "sqlsource/result_cache.h"
#include "sqlsource/sharedstore/shared_flight.h"

namespace vt::sqlsource {
namespace {

// The presence of this header alone marks a request as an alert's, whereas the capture header
// below must have the value "true".
constexpr std::string_view kFromAlertHeader = "FromAlert";
constexpr std::string_view kHARCaptureHeader = "X-Vantrel-HAR-Capture";

// Instances number themselves so that the process-wide result cache never
// serves one instance's answer to another.
std::atomic<uint64_t> g_instance_serial{0};

// Writes the arguments as text for the flight key. The prefixes keep types apart: the string
// "true" becomes "strue" and the boolean becomes "true", so the two do not share an answer.
std::string ArgsText(const sqlutil::Args& args) {
  std::string out;
  for (const sqlutil::Arg& a : args) {
    std::string v = std::visit(
        [](const auto& x) -> std::string {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>)
            return "nil";
          else if constexpr (std::is_same_v<T, std::string>)
            return "s" + x;
          else if constexpr (std::is_same_v<T, bool>)
            return x ? "true" : "false";
          else if constexpr (std::is_same_v<T, Time>)
            return "t" + std::to_string(x.unix_nanos);
          else
            return Sprintf("%v", x);
        },
        a.value);
    // The name goes in with the value, so equal values under different names give different keys.
    out += FlightKey({a.name, v});
  }
  return out;
}

// The frames of a cache hit: copies whose metadata says where they came
// from (the cached frames themselves stay untouched).
data::Frames FromCache(const data::Frames& cached, Clock::duration ttl) {
  data::Frames out;
  out.reserve(cached.size());
  for (const auto& f : cached) {
    // Null frames are dropped, so a hit may return fewer frames than were stored.
    if (!f) continue;
    std::shared_ptr<data::Frame> copy = f->Clone();
    // The copy gets a metadata object of its own. Appending the notice through the pointer of the
    // cached frame would add one more notice to the cache on every hit.
    copy->meta =
        f->meta ? std::make_shared<data::FrameMeta>(*f->meta) : std::make_shared<data::FrameMeta>();
    copy->meta->notices.push_back(data::Notice{
        data::NoticeSeverity::kInfo,
        Sprintf("Served from the result cache (answers are kept for %s)",
                FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(ttl)))});
    out.push_back(std::move(copy));
  }
  return out;
}

// A cached answer in the shared store under `key`: its frames and the time
// it has left. Anything else (none, an error handed over, an entry that
// does not decode, a failing store) is a miss; `failed` tells a failing
// store.
std::optional<std::pair<data::Frames, Clock::duration>> StoreHit(sharedstore::SharedStore& store,
                                                                 const std::string& key,
                                                                 bool* failed) {
  auto got = store.Get(key);
  *failed = !got.ok();
  // A failing store leaves before the lookup is counted, so it adds neither a hit nor a miss to
  // the lookup figures.
  if (!got.ok()) return std::nullopt;
  std::optional<sharedstore::Answer> answer;
  if (got->has_value()) {
    // An entry that does not decode counts as an error and also as a miss, but `failed` stays
    // false, so the caller goes on using the store.
    auto decoded = sharedstore::DecodeAnswer(**got);
    if (decoded.ok()) {
      answer = std::move(*decoded);
    } else {
      sharedstore::CountError();
    }
  }
  if (!answer || answer->kind != sharedstore::Answer::Kind::kFrames) {
    sharedstore::CountLookup(false);
    return std::nullopt;
  }
  sharedstore::CountLookup(true);
  // The expiry was written as Unix time so that several processes can compare it, hence the system
  // clock here and not Clock.
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  // The time left is expiry minus now: 10000 - 9400 gives 600 ms. It can be zero or negative when
  // the entry has just run out, which the caller has to check.
  return std::make_pair(std::move(answer->frames),
                        std::chrono::duration_cast<Clock::duration>(
                            std::chrono::milliseconds(answer->expires_unix_ms - now_ms)));
}

DecodedQueries DecodeQueries(const std::vector<backend::DataQuery>& queries) {
  DecodedQueries out;
  out.reserve(queries.size());
  // A query that fails to decode keeps its place as an error, so that result i always belongs to
  // query i.
  for (const backend::DataQuery& q : queries) out.push_back(sqlutil::GetQuery(q));
  return out;
}

}  // namespace

std::shared_ptr<Response> NewResponse(std::shared_ptr<backend::QueryDataResponse> r) {
  return std::make_shared<Response>(std::move(r));
}

Result<sqlutil::Query> GetQuery(const backend::DataQuery& dq, const backend::HeaderMap& headers,
                                bool forward_headers) {
  return GetQuery(sqlutil::GetQuery(dq), headers, forward_headers);
}

Result<sqlutil::Query> GetQuery(const Result<sqlutil::Query>& decoded,
                                const backend::HeaderMap& headers, bool forward_headers) {
  // A query that cannot be decoded is reported as the plugin's error, not the database's.
  if (!decoded.ok()) return PluginError(decoded.error());
  // Headers are applied to a copy, so the decoded query handed in stays as it was.
  sqlutil::Query q = *decoded;
  if (forward_headers) sqlutil::ApplyHeaders(&q, headers);
  return q;
}

std::shared_ptr<SQLDatasource> SQLDatasource::New(std::shared_ptr<Driver> driver) {
  Check(driver != nullptr, "SQLDatasource::New: nil driver");
  std::shared_ptr<SQLDatasource> ds(new SQLDatasource());
  // self_ holds no ownership, so the object does not keep itself alive; HandleQuery later turns it
  // into an owning pointer for statements that may be shared.
  ds->self_ = ds;
  ds->driver_ = std::move(driver);
  // The converters are read once here and reused by every statement, unlike the macros, which the
  // interpolator below asks for on each query.
  ds->cached_converters_ = ds->driver_->Converters();
  Driver* d = ds->driver_.get();
  // Each cast gives null when the driver does not implement that interface, and the later code
  // tests for null before calling. The pointers own nothing and stay valid because driver_ keeps
  // the driver alive.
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
    // When the driver is already gone, an empty macro set is passed on.
    return sqlutil::Interpolate(q, drv ? drv->Macros() : sqlutil::Macros{});
  };
  return ds;
}

Result<std::shared_ptr<SQLDatasource>> SQLDatasource::NewDatasource(
    const Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  std::vector<Connector::Option> options;
  // Without a factory no option is passed, and the Connector is left to its default cache.
  if (ConnectionCacheFactory) options.push_back(Connector::WithCache(ConnectionCacheFactory()));
  auto conn = Connector::New(ctx, driver_, settings, EnableMultipleConnections, std::move(options));
  // Failing to set up the connection is put down to the data source, while a failing route
  // registration below is the plugin's own error.
  if (!conn.ok()) return DownstreamError(conn.error());
  connector_ = std::move(*conn);

  auto router = std::make_shared<Router>();
  if (Error err = RegisterRoutes(*router)) return PluginError(err);
  resource_handler_ = router;
  if (ResourceMiddleware) resource_handler_ = ResourceMiddleware(resource_handler_);

  auto ttl = ResultCacheTTLFromJSONData(settings.JSONData);
  if (!ttl.ok()) {
    // The first reader of the settings to fail names them, as the others do.
    return DownstreamError(Errorf("could not unmarshal DatasourceSettings json: %w", ttl.error()));
  }
  result_cache_ttl_ = *ttl;
  // The increment is atomic, so instances created at the same time still get different numbers,
  // the first being 1. The number becomes part of each cache key.
  instance_serial_ = ++g_instance_serial;
  // The shared store: the host configuration's address, else the
  // environment's. An address that does not parse is logged (once per
  // process) and the instance goes on without a store.
  std::string store_url =
      backend::VantrelConfigFromContext(ctx).Get(std::string(sharedstore::kStoreURLKey));
  if (store_url.empty()) {
    const std::string env_key(sharedstore::kStoreURLKey);
    if (const char* env = std::getenv(env_key.c_str()); env != nullptr) store_url = env;
  }
  shared_store_ = sharedstore::SharedStore::ForConfig(store_url);
  // The update time is part of the identity, so saving changed settings leads to new keys and
  // answers stored under the old settings are no longer found.
  store_identity_ = FlightKey({settings.UID, std::to_string(settings.Updated.unix_nanos)});

  metrics_ = NewMetrics(settings.Name, settings.Type, kEndpointQuery);
  // Must come after connector_ is set, because the limit is read from the driver settings it
  // holds.
  row_limit_ = ResolveRowLimit(ctx);
  row_capacity_hint_ = connector_->driver_settings().RowCapacityHint;
  return self_.lock();
}

// Settles the row limit by asking the sources in order: the driver, the environment, the host's
// SQL configuration, then the default of this object. The first usable value wins, and -1 is
// returned when the limit is switched off or no source has one.
int64_t SQLDatasource::ResolveRowLimit(const Context& ctx) const {
  if (!EnableRowLimit) return -1;
  const DriverSettings& ds = connector_->driver_settings();
  // Zero means the driver has no opinion; any other value, a negative one included, is taken as it
  // is.
  if (ds.RowLimit != 0) return ds.RowLimit;
  const log::Logger logger = log::Default().FromContext(ctx);
  if (const char* env = std::getenv("VT_DATAPROXY_ROW_LIMIT"); env != nullptr && *env != '\0') {
    std::string_view s(env);
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // The text must be a number to its last character: "500" is accepted and so is "0", while
    // "5e2" and "500 " are not. A refused value is logged and the next source is asked.
    if (r.ec == std::errc() && r.ptr == s.data() + s.size() && v >= 0) return v;
    // Both causes end here; when the text did parse in full, only a negative value can have
    // brought it this far.
    logger.Error(Sprintf("failed setting row limit from environment variable: %s",
                         r.ec == std::errc() && r.ptr == s.data() + s.size()
                             ? Sprintf("row limit must not be negative: %d", v)
                             : Sprintf("%q is not a whole number", s)));
  }
  auto sql = backend::VantrelConfigFromContext(ctx).SQL();
  if (sql.ok()) return sql->RowLimit;
  logger.Error(Sprintf("failed setting row limit from sql config: %s", sql.error().Message()));
  if (default_row_limit_ != 0) return default_row_limit_;
  return -1;
}

const DriverSettings& SQLDatasource::GetDriverSettings() const {
  // A reference is returned, so the fallback has to outlive the call; the static object serves an
  // instance that has no connector yet.
  static const DriverSettings kNone;
  return connector_ ? connector_->driver_settings() : kNone;
}

Result<std::shared_ptr<Connection>> SQLDatasource::GetDBFromQuery(const Context& ctx,
                                                                  const sqlutil::Query& q) {
  // Before NewDatasource has succeeded there is no connector, and the caller gets an error instead
  // of a null dereference.
  if (!connector_) return PluginError(ErrNoDefaultConnection);
  VT_ASSIGN_OR_RETURN(auto entry, connector_->GetConnectionFromQuery(ctx, q));
  return entry.second.DB();
}

void SQLDatasource::Dispose() {
  if (connector_) connector_->Dispose();
}

Result<std::shared_ptr<backend::QueryDataResponse>> SQLDatasource::QueryData(
    const Context& ctx, const backend::QueryDataRequest& req) {
  return QueryData(ctx, req, DecodeQueries(req.Queries));
}

Result<std::shared_ptr<backend::QueryDataResponse>> SQLDatasource::QueryData(
    const Context& ctx, const backend::QueryDataRequest& req, DecodedQueries decoded) {
  // Queries and their decoded forms are matched by position only, so a differing count would pair
  // a query with another one's model or read past the end.
  Check(decoded.size() == req.Queries.size(), "SQLDatasource::QueryData: one decoded per query");
  if (!connector_) {
    // Not created: every query is answered with why, none left without.
    auto response = backend::NewQueryDataResponse();
    const Error err = PluginError(ErrNoDefaultConnection);
    for (const backend::DataQuery& q : req.Queries) {
      // Answers are filed by RefID, so queries with the same RefID share one entry.
      backend::DataResponse& dr = response->Responses[q.RefID];
      dr.Error = err;
      dr.ErrorSource = std::string(kSourcePlugin);
    }
    return response;
  }
  // Headers and traits are taken from the request as it arrived, before a mutator can replace it.
  const backend::HeaderMap headers = req.GetHTTPHeaders();
  RequestTraits traits;
  traits.from_alert = req.Headers.count(std::string(kFromAlertHeader)) != 0;
  auto har = req.Headers.find(std::string(kHARCaptureHeader));
  traits.har_capture = har != req.Headers.end() && har->second == "true";
  auto response = NewResponse(backend::NewQueryDataResponse());
  Context qctx = ctx;
  const backend::QueryDataRequest* request = &req;
  backend::QueryDataRequest mutated;
  if (query_data_mutator_ != nullptr) {
    std::tie(qctx, mutated) = query_data_mutator_->MutateQueryData(ctx, req);
    request = &mutated;
    // The mutator may add, drop or reorder queries, so the decoded list is rebuilt to match the
    // new positions.
    decoded = DecodeQueries(mutated.Queries);
  }
  // One task per query, run concurrently (up to kMaxConcurrentQueries at a
  // time): each spends its time waiting on the database. RunPerQuery hands
  // each task a reference into request->Queries, which gives the query's
  // position.
  const backend::DataQuery* first = request->Queries.data();
  RunPerQuery(qctx, request->Queries, *response,
              [this, &qctx, &headers, &traits, &decoded, first](const backend::DataQuery& q) {
                return AnswerQuery(qctx, headers, traits, q,
                                   decoded[static_cast<size_t>(&q - first)]);
              });

  std::vector<Error> errs;
  for (const auto& [ref, dr] : response->response()->Responses) {
    if (dr.Error) errs.push_back(dr.Error);
  }
  Error joined = Join(errs);
  if (joined) log::Default().FromContext(qctx).Error(joined.Message());
  // With the driver's Errors setting, one failing query fails the whole request and the answers of
  // the others are dropped. Otherwise each error travels only in its own query's response and is
  // logged here.
  if (connector_->driver_settings().Errors && joined) return joined;
  return response->response();
}

backend::DataResponse SQLDatasource::AnswerQuery(const Context& ctx,
                                                 const backend::HeaderMap& headers,
                                                 const RequestTraits& traits,
                                                 const backend::DataQuery& q,
                                                 const Result<sqlutil::Query>& decoded) {
  auto [frames, err] = HandleQuery(ctx, headers, traits, q, decoded);
  // The mutator sees successful answers only; a failed query keeps the frames and error it came
  // with.
  if (!err && response_mutator_ != nullptr) {
    auto m = response_mutator_->MutateResponse(ctx, std::move(frames));
    if (m.ok()) {
      frames = std::move(*m);
    } else {
      // The frames were moved into the mutator, so the vector is cleared to a known state before
      // it is returned with the error.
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

// Takes one query from its decoded model to frames. The steps depend on each other: macros give
// the final SQL, the SQL and the pool give the flight key, and that key is the basis for both the
// cache key and the store keys. Each lookup that succeeds returns early, so the statement at the
// end is the last resort.
std::pair<data::Frames, Error> SQLDatasource::HandleQuery(const Context& ctx,
                                                          const backend::HeaderMap& headers,
                                                          const RequestTraits& traits,
                                                          const backend::DataQuery& in,
                                                          const Result<sqlutil::Query>& decoded) {
  const DriverSettings& ds = connector_->driver_settings();
  Context qctx = ctx;
  const backend::DataQuery* query = &in;
  backend::DataQuery mutated;
  // Holds the second decoding for the rest of the call, because `model` points into it.
  std::optional<Result<sqlutil::Query>> redecoded;
  const Result<sqlutil::Query>* model = &decoded;
  if (query_mutator_ != nullptr) {
    // The mutator may rewrite any member the model copies: decode its query.
    std::tie(qctx, mutated) = query_mutator_->MutateQuery(ctx, in);
    query = &mutated;
    redecoded.emplace(sqlutil::GetQuery(mutated));
    model = &*redecoded;
  }
  const backend::DataQuery& dq = *query;
  auto parsed = GetQuery(*model, headers, ds.ForwardHeaders);
  if (!parsed.ok()) return {{}, parsed.error()};
  sqlutil::Query q = std::move(*parsed);

  auto [sql, merr] = Interpolator(qctx, q, dq.JSON);
  // The text is stored before the error is looked at, so the error frame shows what the
  // interpolator returned.
  q.RawSQL = std::move(sql);
  if (merr) {
    // Wrong macro arguments are the query writer's mistake and are marked downstream. The
    // comparison by message also catches an error that has the same text but was not wrapped from
    // the same value.
    if (Is(merr, sqlutil::ErrMacroArgumentCount) || Is(merr, ErrMacroArguments) ||
        Is(merr, sqlutil::ErrMacroArgumentsParse) ||
        merr.Message() == ErrMacroArguments.Message()) {
      merr = DownstreamError(merr);
    }
    return {{sqlutil::ErrorFrameFromQuery(q)}, Errorf("%s: %w", "Could not apply macros", merr)};
  }

  // The query's own fill setting takes precedence over the driver's.
  std::optional<data::FillMissing> fill = q.FillMissing ? q.FillMissing : ds.FillMode;

  auto selected = connector_->GetConnectionFromQuery(qctx, q);
  if (!selected.ok()) return {{sqlutil::ErrorFrameFromQuery(q)}, selected.error()};
  const std::string key = selected->first;
  // The copy shares ownership of the pool, so the pool stays open for this query even when another
  // one replaces it in the cache.
  CachedConnection conn = selected->second;

  sqlutil::Args args;
  if (query_arg_setter_ != nullptr) args = query_arg_setter_->SetQueryArgs(qctx, headers);

  // A HAR capture records this request's own exchanges, and a response
  // mutator may change the frames: such queries run alone.
  std::shared_ptr<SQLDatasource> self = self_.lock();
  // Sharing needs an owning pointer to this object. When there is none to be had, the statement
  // runs alone as well.
  const bool shareable = self != nullptr && !traits.har_capture && response_mutator_ == nullptr;
  if (!shareable) return RunStatement(qctx, q, key, conn, args, fill);

  // Everything that makes two statements or their frames differ.
  const std::string flight_key =
      FlightKey({q.RefID, key, q.RawSQL, std::to_string(static_cast<int>(q.Format)),
                 fill ? Sprintf("%d:%v", static_cast<int>(fill->mode), fill->value) : "-",
                 std::to_string(row_limit_), ArgsText(args), traits.from_alert ? "alert" : "-"});
  // Alert queries are not answered from cached results, but they may still join a running
  // statement of another alert query, as "alert" is part of the flight key.
  const bool use_cache = result_cache_ttl_ > Clock::duration::zero() && !traits.from_alert;
  std::string cache_key;
  if (use_cache) {
    // The cache is shared by the whole process, hence the instance number. The time range is added
    // because two requests can have the same SQL text and still ask for different ranges.
    cache_key = FlightKey({std::to_string(instance_serial_), flight_key,
                           std::to_string(dq.TimeRange.From.unix_nanos),
                           std::to_string(dq.TimeRange.To.unix_nanos)});
    auto hit = ResultCache::Default().Get(cache_key, Clock::now());
    metrics_.CountCacheLookup(hit.has_value());
    if (hit) return {FromCache(*hit, result_cache_ttl_), nullptr};
  }

  // Across processes the key names the org and the data source instead of
  // this instance, and always holds the time range.
  std::shared_ptr<sharedstore::SharedStore> store = shared_store_;
  if (store && !store->Available()) store = nullptr;  // skipped after failures
  sharedstore::StoreKeys store_keys;
  if (store) {
    store_keys = sharedstore::KeysFor(
        FlightKey({"sql answer", std::to_string(backend::PluginConfigFromContext(qctx).OrgID),
                   store_identity_, flight_key, std::to_string(dq.TimeRange.From.unix_nanos),
                   std::to_string(dq.TimeRange.To.unix_nanos)}));
  }
  // Stored answers are looked up here only when caching is on; otherwise the store is used just
  // for running the statement further down.
  if (store && use_cache) {
    bool failed = false;
    // A store that has just failed is not asked again for this query: one
    // timeout at most is added to its time.
    auto hit = StoreHit(*store, store_keys.answer, &failed);
    // Clearing the pointer also makes the statement below run without the store.
    if (failed) store = nullptr;
    if (hit) {
      // The local copy must not outlive the shared one: with a lifetime of 60 s and 12 s left in
      // the store it is kept for 12 s. An entry with nothing left is still returned, but not kept.
      const Clock::duration left = std::min<Clock::duration>(result_cache_ttl_, hit->second);
      if (left > Clock::duration::zero()) KeepAnswer(qctx, cache_key, hit->first, left);
      return {FromCache(hit->first, result_cache_ttl_), nullptr};
    }
  }

  // Everything is captured by value, self included, so the statement depends neither on the locals
  // of this call nor on the caller keeping the object alive.
  auto statement = [self, q, key, conn, args, fill](const Context& c) {
    auto [frames, err] = self->RunStatement(c, q, key, conn, args, fill);
    // The frames carry their query's RefID (part of the key), also into the
    // shared store, where other processes read them back as they are.
    for (const auto& f : frames) {
      // Set before the frames are handed to anyone else, because they must not be changed once
      // several callers hold them.
      if (f && f->ref_id.empty()) f->ref_id = q.RefID;
    }
    return sharedstore::FlightOutcome{std::move(frames), err};
  };
  // Converting to milliseconds truncates, so a lifetime of half a millisecond would become 0; the
  // lower bound makes it 1. Without caching, the answer stays in the store only for the handover
  // time.
  const std::chrono::milliseconds answer_ttl =
      store ? (use_cache ? std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        result_cache_ttl_))
                         : store->options().handover)
            : std::chrono::milliseconds(0);
  // Two levels are nested here: flights_ brings together equal statements inside this process, and
  // SharedDo, called by the one that runs, does the same across processes.
  auto run = [store, store_keys, answer_ttl, statement](const Context& c) {
    sharedstore::FlightOutcome out =
        store ? sharedstore::SharedDo(c, *store, store_keys, false, answer_ttl, statement)
              : statement(c);
    return QueryFlights::Outcome{std::move(out.frames), out.err};
  };
  bool joined = false;
  QueryFlights::Outcome out = flights_.Do(qctx, flight_key, std::move(run), &joined);
  if (joined) metrics_.CountJoin();
  // Only the caller that started the statement stores the answer, so many joined callers cause a
  // single store. Errors are not cached, and the next request tries the database again.
  if (use_cache && !out.err && !joined) KeepAnswer(qctx, cache_key, out.frames, result_cache_ttl_);
  return {std::move(out.frames), out.err};
}

void SQLDatasource::KeepAnswer(const Context& ctx, const std::string& key,
                               const data::Frames& frames, Clock::duration ttl) const {
  ResultCache& cache = ResultCache::Default();
  // The process-wide bound is settled once, by the first answer stored
  // when the process environment did not (see ResultCache).
  if (!cache.Settled()) cache.SettleMaxBytes(MaxResultCacheBytes(ctx));
  // Put returns what it evicted to make room, and this is counted for the whole process, not for
  // one instance.
  Metrics::CountCacheEvictions(cache.Put(key, frames, ttl, Clock::now()));
}

size_t SQLDatasource::MaxResultCacheBytes(const Context& ctx) const {
  const std::string v =
      backend::VantrelConfigFromContext(ctx).Get(std::string(kResultCacheMaxBytesKey));
  if (v.empty()) return kDefaultResultCacheMaxBytes;
  Result<size_t> n = ResultCacheMaxBytesFromText(v);
  // A size that does not parse is logged and replaced by the default, so a bad setting does not
  // turn into a failed query.
  if (!n.ok()) {
    log::Default().FromContext(ctx).Error(n.error().Message());
    return kDefaultResultCacheMaxBytes;
  }
  return *n;
}

// Runs the statement and, when it fails in a way the driver calls retryable or by timing out,
// reconnects and runs it again up to ds.Retries times. The parameters are taken by value because
// the context and the connection are replaced along the way.
std::pair<data::Frames, Error> SQLDatasource::RunStatement(Context qctx, sqlutil::Query q,
                                                           std::string key, CachedConnection conn,
                                                           sqlutil::Args args,
                                                           std::optional<data::FillMissing> fill) {
  const DriverSettings& ds = connector_->driver_settings();
  const log::Logger logger = log::Default().FromContext(qctx);
  // Starts as a function that does nothing, so the release below can call it whether or not a
  // timeout was set.
  CancelFunc cancel = [] {};
  if (ds.Timeout.count() != 0) std::tie(qctx, cancel) = Context::WithTimeout(qctx, ds.Timeout);
  // Calls the cancel function on every way out of this method, including the returns inside the
  // retry loop. It holds a reference, so it sees the function assigned above.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  // Builds a fresh DBQuery for each try. conn is captured by reference, so a retry uses the
  // settings of the entry that is current then.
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
  // An empty result is a valid answer: the frames go back without an error, and no retry is made.
  if (Is(err, ErrEmptyResult)) return {std::move(frames), nullptr};

  // The text is matched as a plain substring: an entry "reset" in RetryOn matches "connection
  // reset by peer". The error must also be a database query error, so other failures with similar
  // wording are not retried.
  const bool matches = Is(err, ErrDatabaseQuery) && ShouldRetry(ds.RetryOn, err.Message());
  const bool timed_out = Is(err, kDeadlineExceeded);
  if (matches || timed_out) {
    // With Retries at 0 the loop is skipped and the first error is returned.
    for (int i = 0; i < ds.Retries; ++i) {
      logger.Warn(timed_out ? Sprintf("connection timed out. retrying %d times", i)
                            : Sprintf("query failed: %s. Retrying %d times", err.Message(), i));
      auto db = connector_->Reconnect(qctx, conn, q, key);
      if (!db.ok()) {
        // After a timeout, a failed reconnect uses up one try and the loop goes on; after a
        // matched error it ends the query.
        if (timed_out) continue;
        return {{}, DownstreamError(db.error())};
      }
      // Later reconnects replace (and close) this pool, not the first one.
      conn = CachedConnection(*db, conn.Settings());
      // The pause applies to matched errors only. Its result is ignored, so a wait cut short goes
      // straight on to the next try.
      if (!timed_out && ds.Pause > 0) (void)qctx.Sleep(std::chrono::seconds(ds.Pause));
      auto [rframes, rerr] = make_query(*db, !timed_out).Run(qctx, q, query_error_mutator_, args);
      if (!rerr) return {std::move(rframes), nullptr};
      if (!timed_out) {
        // A retry that fails for a different, non-retryable reason ends the loop at once and
        // returns its own error instead of the first one.
        if (!ShouldRetry(ds.RetryOn, rerr.Message())) return {std::move(rframes), rerr};
        logger.Warn(Sprintf("Retry failed: %s", rerr.Message()));
      }
      // When all tries fail, the caller gets the frames of the last one together with the error of
      // the first, since err is not replaced in the loop.
      frames = std::move(rframes);
    }
  }
  // An error the driver names retryable is the database's doing.
  if (matches && !IsDownstreamError(err)) err = DownstreamError(err);
  return {std::move(frames), err};
}

}  // namespace vt::sqlsource
