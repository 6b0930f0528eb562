/*
 * Carries out statement runs, status checks, cancels and metadata listings against the Redshift
 * Data API, plus lookups of secrets, clusters and workgroups. Execute and Status are the zero-wait
 * forms of ExecuteWaiting and StatusWaiting; with a wait, each asks ServerWaits::Take whether to
 * send WaitTimeSeconds and passes the outcome through SettleWait, which reports probes and repeats
 * a refused call without the member. That shared ServerWaits state is held in atomics, so one
 * call's finding steers later ones. A statement whose start was cut off by an ended request is
 * found by its client token and goes through Stop, as CancelQuery does.
 */
#include "redshift/api/api.h"

#include <algorithm>
#include <cctype>

#include "aws/protocol/error.h"
#include "aws/protocol/retry.h"
#include "aws/services/paginators.h"
#include "core/error_source.h"
#include "core/format.h"
#include "core/input_error.h"
#include "sdk/httpclient/contextual_middleware.h"
#include "sdk/log/log.h"

namespace vt::redshift::api {

namespace rsd = aws::redshiftdata;

const Error kErrExecuteQuery = Sentinel("error executing query");
const Error kErrQueryStatus = Sentinel("error getting query query status");
const Error kErrStopQuery = Sentinel("error stopping query");

namespace {

// Stop searches for this text inside the error message, so it has to match the service's wording
// exactly. It covers the FINISHED state alone; a refusal that names another state is still
// returned as an error.
constexpr std::string_view kFinishedCancelText =
    "Could not cancel a query that is already in FINISHED state";

// The option `key`, empty when absent; a view into `options`, so that a
// long value is copied once, into the request that sends it.
std::string_view Option(const sqlapi::Options& options, const std::string& key) {
  // The returned view points into the map's own string, so it must not outlive `options` or a
  // change to that entry. An option present but empty looks the same to callers as an absent one.
  auto it = options.find(key);
  return it == options.end() ? std::string_view() : std::string_view(it->second);
}

// Writes a value only: the caller must have written the "endpoint" key just before.
void WriteEndpoint(JsonWriter& w, const RedshiftEndpoint& e) {
  w.BeginObject().Key("address").String(e.Address).Key("port").Int(e.Port).EndObject();
}

}  // namespace

void WriteJSON(JsonWriter& w, const ManagedSecret& v) {
  w.BeginObject().Key("name").String(v.Name).Key("arn").String(v.ARN).EndObject();
}
// The member names are the ones Secret reads from the stored secret, so the editor gets the two
// fields back under the same keys.
void WriteJSON(JsonWriter& w, const RedshiftSecret& v) {
  w.BeginObject()
      .Key("dbClusterIdentifier")
      .String(v.ClusterIdentifier)
      .Key("username")
      .String(v.DBUser)
      .EndObject();
}
void WriteJSON(JsonWriter& w, const RedshiftCluster& v) {
  w.BeginObject().Key("clusterIdentifier").String(v.ClusterIdentifier).Key("endpoint");
  WriteEndpoint(w, v.Endpoint);
  w.Key("database").String(v.Database).EndObject();
}
void WriteJSON(JsonWriter& w, const RedshiftWorkgroup& v) {
  w.BeginObject().Key("workgroupName").String(v.WorkgroupName).Key("endpoint");
  WriteEndpoint(w, v.Endpoint);
  w.Key("database").String(v.Database).EndObject();
}

// Fills one way of naming the warehouse and at most one way of signing in. Provisioned with a
// managed secret gives ClusterIdentifier and SecretArn; provisioned without one gives
// ClusterIdentifier and DbUser; serverless without one gives WorkgroupName and neither sign-in
// field, because DBUser is used for clusters only.
rsd::Target TargetOf(const Settings& s) {
  rsd::Target t;
  if (s.UseServerless) {
    t.WorkgroupName = s.WorkgroupName;
  } else {
    t.ClusterIdentifier = s.ClusterIdentifier;
  }
  t.Database = s.Database;
  if (s.UseManagedSecret) {
    t.SecretArn = s.ManagedSecret.ARN;
  } else if (!s.UseServerless) {
    t.DbUser = s.DBUser;
  }
  return t;
}

namespace {

// An answer by which an endpoint refuses the WaitTimeSeconds member: a
// client-side 4xx of the validation or unknown-parameter kind, or one that
// names the member. Whether it was the member is told by the same call
// without it.
bool RefusesWaitMember(const Error& err) {
  // Errors that carry no service answer, such as a broken connection, say nothing about the member
  // and count as no refusal. Throttling is left out although it can arrive as a 4xx: it concerns
  // the call rate, and an immediate repeat would add to it.
  const aws::APIError* api = aws::AsAPIError(err);
  if (api == nullptr || api->status() < 400 || api->status() >= 500 || api->throttling()) {
    return false;
  }
  static constexpr std::string_view kCodes[] = {
      "ValidationException", "SerializationException", "UnknownParameterException",
      "InvalidParameterException", "InvalidParameterValueException"};
  // These codes also fit plain mistakes in the request, so a match is only a suspicion. SettleWait
  // confirms it by sending the call without the member.
  for (std::string_view c : kCodes) {
    if (api->code() == c) return true;
  }
  // Works on a lower-cased copy, so that "WaitTimeSeconds" and "waitTimeSeconds" both match the
  // lower-case needle below. The cast to unsigned char is needed because std::tolower is undefined
  // for negative char values.
  std::string message = api->message();
  for (char& c : message) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return message.find("waittimeseconds") != std::string::npos;
}

// Tells that the endpoint knows the wait member but has too many calls waiting already. SettleWait
// therefore reads it as acceptance, and StatusWaiting turns it into sqlapi::kErrTooManyWaiters.
bool TooManyWaiters(const Error& err) {
  const aws::APIError* api = aws::AsAPIError(err);
  return api != nullptr && api->code() == "ActiveWaitingRequestsExceededException";
}

// The wait is what the HTTP limit leaves after kMargin, in whole seconds, between 0 and kMaxWait.
// A limit of 12.5 s leaves 7.5 and gives 7; 60 s leaves 55 and gives 30; 3 s leaves -2 and gives
// 0, which turns waits off. Without the margin the client could give up just as the server
// answers.
std::chrono::seconds CapFor(std::chrono::nanoseconds http_timeout) {
  if (http_timeout <= std::chrono::nanoseconds::zero()) return ServerWaits::kMaxWait;
  const auto room = std::chrono::floor<std::chrono::seconds>(http_timeout - ServerWaits::kMargin);
  return std::clamp(room, std::chrono::seconds::zero(), ServerWaits::kMaxWait);
}

}  // namespace

ServerWaits::ServerWaits(std::chrono::nanoseconds http_timeout) : cap_(CapFor(http_timeout)) {}

// Only reads the state and claims no probe, so it may be called freely. Once the refusal has run
// out it returns the full cap again, though Take may still answer kNo while another call is
// probing.
std::chrono::seconds ServerWaits::MaxWait(Clock::time_point now) const {
  if (state_.load() == kRefused && now.time_since_epoch().count() < refused_until_.load()) {
    return std::chrono::seconds::zero();
  }
  return cap_;
}

// Decides for one call. With the state unknown, the first caller gets kProbe; a call 200 ms later
// gets kNo, and one 600 ms later gets kYes if the probe is still out, since kProbeGrace is 500 ms.
// A caller given kProbe must report its outcome, or the claim on probing_ stays held.
ServerWaits::Use ServerWaits::Take(Clock::time_point now) {
  if (cap_ <= std::chrono::seconds::zero()) return Use::kNo;
  // Read once, so that both tests below judge the same value even if another call settles the
  // state in between.
  const int state = state_.load();
  if (state == kTaken) return Use::kYes;
  if (state == kRefused && now.time_since_epoch().count() < refused_until_.load()) return Use::kNo;
  // Unknown yet, or a refusal to try again: one call asks for everyone.
  bool expected = false;
  if (probing_.compare_exchange_strong(expected, true)) {
    probe_started_.store(now.time_since_epoch().count());
    return Use::kProbe;
  }
  // A probe not refused by now is being waited on.
  const auto grace = std::chrono::duration_cast<Clock::duration>(kProbeGrace).count();
  return now.time_since_epoch().count() - probe_started_.load() >= grace ? Use::kYes : Use::kNo;
}

// The state is stored before the claim is released. In the other order, a call arriving between
// the two stores could still read kUnknown and start a needless second probe.
void ServerWaits::Accepted() {
  state_.store(kTaken);
  probing_.store(false);
}

// The deadline is stored before the state that makes readers look at it; otherwise a reader could
// see kRefused beside an old, expired deadline and ask again at once. A refusal at minute 12 keeps
// the member out until minute 17. It also overrides an earlier kTaken.
void ServerWaits::Refused(Clock::time_point now) {
  refused_until_.store(
      (now + std::chrono::duration_cast<Clock::duration>(kRetryPeriod)).time_since_epoch().count());
  state_.store(kRefused);
  probing_.store(false);
}

// Leaves the state as it was, so the next Take can probe afresh. If the claim were kept, no later
// call could probe, and after the grace period they would all send the member without anyone
// settling the question.
void ServerWaits::Abandoned() { probing_.store(false); }

std::string ResolveRegion(const Settings& s) {
  if (s.Region.empty() || s.Region == "default") return s.DefaultRegion;
  return s.Region;
}

// A null `waits` gets a set built with no HTTP time limit, so its cap is the full kMaxWait.
API::API(std::shared_ptr<rsd::Client> data, std::shared_ptr<aws::secretsmanager::Client> secrets,
         std::shared_ptr<aws::redshift::Client> management,
         std::shared_ptr<aws::redshiftserverless::Client> serverless,
         std::shared_ptr<const Settings> settings, std::shared_ptr<ServerWaits> waits)
    : data_(std::move(data)),
      secrets_(std::move(secrets)),
      management_(std::move(management)),
      serverless_(std::move(serverless)),
      settings_(std::move(settings)),
      waits_(waits ? std::move(waits) : std::make_shared<ServerWaits>()) {}

// Call only after Take answered kYes or kProbe. `again` must send the same request without the
// wait member. Each way out reports a probe exactly once, while a kYes call reports nothing unless
// it meets a confirmed refusal.
template <class T, class Again>
Result<T> API::SettleWait(const Context& ctx, ServerWaits::Use use, Result<T> out, Again again) {
  const bool probe = use == ServerWaits::Use::kProbe;
  if (out.ok() || TooManyWaiters(out.error())) {
    // Taken: the member is known to the endpoint.
    if (probe) waits_->Accepted();
    return out;
  }
  // An ended context is tested first: its failure says nothing about the endpoint, and a second
  // call could not succeed either.
  if (ctx.Done() || !RefusesWaitMember(out.error())) {
    if (probe) waits_->Abandoned();
    return out;
  }
  // The caller gets the second error here, not the first. A validation error caused by the request
  // itself, say, fails both times, and waits stay available for other statements.
  Result<T> retry = again();
  if (!retry.ok()) {
    // Refused as well without the member: the request itself is at fault.
    if (probe) waits_->Abandoned();
    return retry;
  }
  // Reached when the call failed with the member and succeeded without it, which pins the failure
  // on the member. This is recorded for kYes calls too, so an endpoint that stops accepting waits
  // is noticed outside a probe.
  waits_->Refused(Clock::now());
  log::Default().FromContext(ctx).Info(
      "the Data API endpoint refused server-side waits; polling statements instead for a while",
      {"error", out.error(), "retry in",
       std::chrono::duration_cast<Clock::duration>(ServerWaits::kRetryPeriod)});
  return retry;
}

// The zero wait keeps Take out of it, so this call neither sends the member nor claims a probe.
// Only the ID is passed on.
Result<sqlapi::ExecuteQueryOutput> API::Execute(const Context& ctx,
                                                const sqlapi::ExecuteQueryInput& in) {
  VT_ASSIGN_OR_RETURN(StartedStatement st, ExecuteWaiting(ctx, in, std::chrono::seconds::zero()));
  return sqlapi::ExecuteQueryOutput{std::move(st.ID)};
}

Result<StartedStatement> API::ExecuteWaiting(const Context& ctx,
                                             const sqlapi::ExecuteQueryInput& in,
                                             std::chrono::seconds wait) {
  // Nothing has been sent for a request that has already ended.
  if (Error err = ctx.Err()) return DownstreamError(Errorf("%w: %v", kErrExecuteQuery, err));
  rsd::ExecuteStatementInput req;
  req.Sql = in.Query;
  req.target = TargetOf(*settings_);
  req.WithEvent = settings_->WithEvent;
  // Our own token, so that the statement can be found again below.
  req.ClientToken = rsd::NewClientToken();
  // Take is asked only when a wait is wanted, because a kProbe answer obliges the call to go
  // through SettleWait. The wait is sent as given, so callers should first ask MaxServerWait for
  // the bound.
  const ServerWaits::Use use =
      wait > std::chrono::seconds::zero() ? waits_->Take(Clock::now()) : ServerWaits::Use::kNo;
  if (use != ServerWaits::Use::kNo) req.WaitTimeSeconds = static_cast<int>(wait.count());
  Result<rsd::ExecuteStatementOutput> out = data_->ExecuteStatement(ctx, req);
  if (use != ServerWaits::Use::kNo) {
    out = SettleWait(ctx, use, std::move(out), [&] {
      // A refused request started nothing; the new request gets a token
      // of its own.
      req.WaitTimeSeconds.reset();
      req.ClientToken = rsd::NewClientToken();
      return data_->ExecuteStatement(ctx, req);
    });
  }
  if (!out.ok()) {
    // `req` now holds the token of the last request sent: the new one if SettleWait repeated the
    // call, the first one otherwise. The lookup depends on that token. Failures with the context
    // still alive are returned without a lookup.
    if (ctx.Done()) CancelLostStatement(ctx, req);
    return DownstreamError(Errorf("%w: %v", kErrExecuteQuery, out.error()));
  }
  return StartedStatement{std::move(out->Id), std::move(out->Status), out->HasResultSet};
}

std::chrono::seconds API::MaxServerWait() const { return waits_->MaxWait(Clock::now()); }

// Takes the request by value, so it can be changed here without touching the caller's copy.
// Failures are only logged, because the caller already has an error to return. The lookup and the
// cancel each run under their own kCleanupTimeout.
void API::CancelLostStatement(const Context& ctx, rsd::ExecuteStatementInput req) {
  // The request ended while ExecuteStatement was on its way (or waiting on
  // the server): the service may have started the statement, and its ID is
  // lost with the answer. The same call with the same token names that
  // statement (or starts it, if the first never arrived), and the statement
  // is then cancelled, so that nothing is left running for a request nobody
  // waits for any more. The lookup does not wait: the wait is not part of
  // what the token names.
  req.WaitTimeSeconds.reset();
  const log::Logger logger = log::Default().FromContext(ctx);
  auto [cleanup, cancel] = Context::WithTimeout(Context::Background(), sqlapi::kCleanupTimeout);
  Result<rsd::ExecuteStatementOutput> again = data_->ExecuteStatement(cleanup, req);
  cancel();
  if (!again.ok()) {
    logger.Warn("failed to find the statement of an ended request", {"error", again.error()});
    return;
  }
  if (Error err = Stop(sqlapi::ExecuteQueryOutput{again->Id})) {
    logger.Warn("failed to cancel query", {"query ID", again->Id, "error", err});
    return;
  }
  logger.Debug("cancelled the statement of an ended request", {"query ID", again->Id});
}

Result<sqlapi::FoundQuery> API::GetQueryID(const Context&, std::string_view, const sqlutil::Args&) {
  return sqlapi::FoundQuery{};
}

Result<sqlapi::ExecuteQueryStatus> API::Status(const Context& ctx,
                                               const sqlapi::ExecuteQueryOutput& in) {
  return StatusWaiting(ctx, in, std::chrono::seconds::zero());
}

// Describing a statement changes nothing on the server, so the repeat after a refused member needs
// no token and a lost answer needs no cleanup, unlike ExecuteWaiting.
Result<sqlapi::ExecuteQueryStatus> API::StatusWaiting(const Context& ctx,
                                                      const sqlapi::ExecuteQueryOutput& in,
                                                      std::chrono::seconds wait) {
  rsd::DescribeStatementInput req{in.ID, std::nullopt};
  const ServerWaits::Use use =
      wait > std::chrono::seconds::zero() ? waits_->Take(Clock::now()) : ServerWaits::Use::kNo;
  if (use != ServerWaits::Use::kNo) req.WaitTimeSeconds = static_cast<int>(wait.count());
  Result<rsd::DescribeStatementOutput> out = data_->DescribeStatement(ctx, req);
  if (use != ServerWaits::Use::kNo) {
    out = SettleWait(ctx, use, std::move(out), [&] {
      req.WaitTimeSeconds.reset();
      return data_->DescribeStatement(ctx, req);
    });
  }
  if (!out.ok()) {
    Error err = DownstreamError(Errorf("%w: %v", kErrQueryStatus, out.error()));
    // The service's error is only text in the chain from here on.
    if (TooManyWaiters(out.error())) {
      // The text is copied out before `err` is moved into the list. The new error keeps that
      // message and adds the sentinel to the chain, so callers can recognise the case without
      // parsing text.
      std::string message = err.Message();
      return WrapWithMessage(std::move(message), {std::move(err), sqlapi::kErrTooManyWaiters});
    }
    // Classified from the original error, since `err` holds it only as text. The mark lets a
    // caller tell a throttled status call from a failed statement.
    if (aws::ClassifyRetry(out.error()) == aws::RetryClass::kThrottle) {
      return sqlapi::ThrottledCall(std::move(err));
    }
    return err;
  }
  // Checked before the status, so a FAILED statement with an error text comes back as an error. A
  // FAILED or ABORTED one without a text is returned below as a finished status.
  if (out->Error && !out->Error->empty()) {
    // The statement's own failure: the call itself went well.
    return sqlapi::StatementFailure(
        DownstreamError(Errorf("%w: %v", kErrExecuteQuery, *out->Error)));
  }
  // Any other status, such as "STARTED", counts as still running, so the caller has to ask again.
  const std::string& st = out->Status;
  return sqlapi::ExecuteQueryStatus{in.ID, st == "FAILED" || st == "FINISHED" || st == "ABORTED",
                                    st};
}

Error API::Stop(const sqlapi::ExecuteQueryOutput& out) {
  // Not the caller's context: a cancel must still go out when the request
  // that asks for it has ended; but never without a deadline.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), sqlapi::kCleanupTimeout);
  Error err = data_->CancelStatement(ctx, out.ID);
  cancel();
  if (!err) return nullptr;
  // The statement ended before the cancel arrived, so nothing is left to stop.
  if (err.Message().find(kFinishedCancelText) != std::string::npos) return nullptr;
  // The wrapping is the reverse of Execute and Status: the service's error stays in the chain,
  // while kErrStopQuery adds only its text.
  return DownstreamError(Errorf("%w: %v", err, kErrStopQuery));
}

Result<std::vector<std::string>> API::Regions(const Context&) { return std::vector<std::string>{}; }

// The caller's context is ignored because Stop makes its own; a query that has already finished
// counts as cancelled here too.
Error API::CancelQuery(const Context&, const sqlapi::Options&, const std::string& query_id) {
  return Stop(sqlapi::ExecuteQueryOutput{query_id});
}

Result<std::vector<std::string>> API::Databases(const Context& ctx, const sqlapi::Options&) {
  return ListNames(ctx, "ListDatabases", &rsd::Client::ListDatabases);
}

Result<std::vector<std::string>> API::Schemas(const Context& ctx, const sqlapi::Options&) {
  return ListNames(ctx, "ListSchemas", &rsd::Client::ListSchemas);
}

// The member pointer picks the client call, so both listings share one paging loop; `operation`
// only names the listing to CollectPages.
Result<std::vector<std::string>> API::ListNames(const Context& ctx, std::string_view operation,
                                                ListNamesCall call) {
  rsd::ListInput in;
  in.target = TargetOf(*settings_);
  VT_ASSIGN_OR_RETURN(std::vector<rsd::NamesPage> pages,
                      aws::CollectPages<rsd::NamesPage>(operation, [&](const std::string& token) {
                        // `in` is captured by reference and kept across pages: the target stays
                        // the same and only the token changes.
                        in.NextToken = token;
                        return (data_.get()->*call)(ctx, in);
                      }));
  std::vector<std::string> names;
  for (rsd::NamesPage& page : pages) {
    for (std::string& n : page.Names) names.push_back(std::move(n));
  }
  return names;
}

// An absent and an empty "schema" option both fall back to "public". Tables without a name are
// skipped, since the editor has nothing to show for them.
Result<std::vector<std::string>> API::Tables(const Context& ctx, const sqlapi::Options& options) {
  rsd::ListTablesInput in;
  in.target = TargetOf(*settings_);
  const std::string_view schema = Option(options, "schema");
  in.SchemaPattern.emplace(schema.empty() ? std::string_view("public") : schema);
  VT_ASSIGN_OR_RETURN(
      std::vector<rsd::ListTablesOutput> pages,
      aws::CollectPages<rsd::ListTablesOutput>("ListTables", [&](const std::string& token) {
        in.NextToken = token;
        return data_->ListTables(ctx, in);
      }));
  std::vector<std::string> names;
  for (rsd::ListTablesOutput& page : pages) {
    for (rsd::TableMember& t : page.Tables) {
      if (t.name) names.push_back(std::move(*t.name));
    }
  }
  return names;
}

// Unlike Tables, no default is filled in: an absent "schema" or "table" is passed on as an empty
// string.
Result<std::vector<std::string>> API::Columns(const Context& ctx, const sqlapi::Options& options) {
  rsd::DescribeTableInput in;
  in.target = TargetOf(*settings_);
  in.Schema = Option(options, "schema");
  in.Table = Option(options, "table");
  VT_ASSIGN_OR_RETURN(
      std::vector<rsd::DescribeTableOutput> pages,
      aws::CollectPages<rsd::DescribeTableOutput>("DescribeTable", [&](const std::string& token) {
        in.NextToken = token;
        return data_->DescribeTable(ctx, in);
      }));
  std::vector<std::string> names;
  for (rsd::DescribeTableOutput& page : pages) {
    for (rsd::ColumnMetadata& c : page.ColumnList) {
      if (c.name) names.push_back(std::move(*c.name));
    }
  }
  return names;
}

// The tag filter is applied by the service, so secrets without the tag are not returned at all.
// Name and ARN are optional in the answer, and an entry needs both because the ARN is what Secret
// later looks up.
Result<std::vector<ManagedSecret>> API::Secrets(const Context& ctx) {
  namespace sm = aws::secretsmanager;
  sm::ListSecretsInput in;
  in.Filters = {sm::Filter{"tag-key", {"RedshiftQueryOwner"}}};
  VT_ASSIGN_OR_RETURN(
      std::vector<sm::ListSecretsOutput> pages,
      aws::CollectPages<sm::ListSecretsOutput>("ListSecrets", [&](const std::string& token) {
        in.NextToken = token;
        return secrets_->ListSecrets(ctx, in);
      }));
  std::vector<ManagedSecret> out;
  for (sm::ListSecretsOutput& page : pages) {
    for (sm::SecretListEntry& e : page.SecretList) {
      if (e.Name && e.ARN) out.push_back(ManagedSecret{std::move(*e.Name), std::move(*e.ARN)});
    }
  }
  return out;
}

Result<RedshiftSecret> API::Secret(const Context& ctx, const sqlapi::Options& options) {
  // The answer holds the database password: it never passes the request's
  // own HTTP middlewares (HAR capture, forwarded headers).
  Result<aws::secretsmanager::GetSecretValueOutput> out = secrets_->GetSecretValue(
      httpclient::WithoutContextualMiddleware(ctx), std::string(Option(options, "secretARN")));
  if (!out.ok()) return out.error();
  // Secrets Manager can also hold binary secrets, whose answer has no SecretString; these end
  // here.
  if (!out->SecretString) return Error::New("missing secret content");
  // Only the two members the editor shows are read; the decoder's messages
  // name positions and types, never the secret's text.
  Result<JsonDocument> doc = JsonDocument::Parse(*out->SecretString);
  if (!doc.ok()) return doc.error();
  JsonValue root = doc->root();
  if (!root.IsObject()) return ValueTypeError("secret", "an object", root.TypeName());
  RedshiftSecret secret;
  struct Member {
    std::string_view key;
    std::string* dest;
  };
  // A missing or null member leaves its field empty, but a wrong type fails the whole call:
  // {"username": null} gives an empty DBUser, {"username": 5} an error. The pointers refer to
  // `secret`, which outlives the loop.
  for (const Member& m : {Member{"dbClusterIdentifier", &secret.ClusterIdentifier},
                          Member{"username", &secret.DBUser}}) {
    JsonValue v = root.Get(m.key);
    if (!v.valid() || v.IsNull()) continue;
    if (!v.IsString()) return FieldTypeError(m.key, "a string", v.TypeName());
    *m.dest = std::string(*v.GetString());
  }
  return secret;
}

Result<std::vector<RedshiftCluster>> API::Clusters(const Context& ctx) {
  VT_ASSIGN_OR_RETURN(aws::redshift::DescribeClustersOutput page,
                      management_->DescribeClusters(ctx));
  std::vector<RedshiftCluster> out;
  for (aws::redshift::Cluster& c : page.Clusters) {
    // Each optional is tested before it is dereferenced below, the endpoint before its own
    // members. One incomplete cluster is skipped without failing the listing.
    if (!c.ClusterIdentifier || !c.Endpoint || !c.Endpoint->Address || !c.Endpoint->Port ||
        !c.DBName) {
      continue;
    }
    out.push_back(
        RedshiftCluster{std::move(*c.ClusterIdentifier),
                        RedshiftEndpoint{std::move(*c.Endpoint->Address), *c.Endpoint->Port},
                        std::move(*c.DBName)});
  }
  return out;
}

Result<std::vector<RedshiftWorkgroup>> API::Workgroups(const Context& ctx) {
  VT_ASSIGN_OR_RETURN(aws::redshiftserverless::ListWorkgroupsOutput page,
                      serverless_->ListWorkgroups(ctx));
  std::vector<RedshiftWorkgroup> out;
  for (aws::redshiftserverless::Workgroup& w : page.workgroups) {
    // No database is required here, so a workgroup is listed on its name and endpoint alone.
    if (!w.workgroupName || !w.endpoint || !w.endpoint->Address || !w.endpoint->Port) continue;
    out.push_back(RedshiftWorkgroup{
        std::move(*w.workgroupName),
        RedshiftEndpoint{std::move(*w.endpoint->Address), *w.endpoint->Port}, ""});
  }
  return out;
}

}  // namespace vt::redshift::api
