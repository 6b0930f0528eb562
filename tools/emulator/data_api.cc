/*
 * Answers Redshift Data API operations: Handle picks the operation, whose JSON input is checked
 * and turned into a JSON body or an ApiError. Statement operations work through statements_ by
 * statement id, so ExecuteStatement comes first and the others use the Id it returns. ListSchemas,
 * ListTables and DescribeTable open a PostgreSQL session and query the catalogue, while
 * ListDatabases answers from the configuration; these four share PageList. The state guarded here
 * is the ClientToken table, under tokens_mu_, and the event counters, under counters_mu_.
 */
#include "tools/emulator/data_api.h"

#include <algorithm>
#include <memory>

#include "core/format.h"
#include "tools/emulator/pg.h"

namespace vt::emulator {
namespace {

// A member that must be a string when present; `*out` stays empty when absent.
std::optional<ApiError> OptString(const JsonValue& in, std::string_view key, std::string* out,
                                  bool* present = nullptr) {
  // Null counts as absent. In both cases *out keeps what it held, so a caller can preload a
  // default, as ListTables does with "%" for its patterns.
  JsonValue v = in.Get(key);
  if (present) *present = v.valid() && !v.IsNull();
  if (!v.valid() || v.IsNull()) return std::nullopt;
  if (!v.IsString()) return Validation(Sprintf("Value for %s must be a string.", key));
  *out = std::string(*v.GetString());
  return std::nullopt;
}

// Tests presence, not content: an empty string passes, which is why ExecuteStatement rejects an
// empty Sql itself.
std::optional<ApiError> ReqString(const JsonValue& in, std::string_view key, std::string* out) {
  bool present = false;
  if (auto e = OptString(in, key, out, &present)) return e;
  if (!present)
    return Validation(
        Sprintf("1 validation error detected: Value null at '%s' failed to satisfy constraint: "
                "Member must not be null",
                key));
  return std::nullopt;
}

void Echo(JsonWriter& w, const StatementTarget& t) {
  if (!t.cluster_identifier.empty())
    w.Key("ClusterIdentifier").String(t.cluster_identifier, JsonEscape::kMinimal);
  if (!t.database.empty()) w.Key("Database").String(t.database, JsonEscape::kMinimal);
  if (!t.db_user.empty()) w.Key("DbUser").String(t.db_user, JsonEscape::kMinimal);
  if (!t.secret_arn.empty()) w.Key("SecretArn").String(t.secret_arn, JsonEscape::kMinimal);
  if (!t.workgroup_name.empty())
    w.Key("WorkgroupName").String(t.workgroup_name, JsonEscape::kMinimal);
}

// What makes two ExecuteStatement requests the same request: every member
// but the ClientToken, each length-prefixed so that no two requests meet.
std::string RequestFingerprint(const JsonValue& in, const std::string& sql,
                               const StatementTarget& t) {
  // With the length in front, "ab" then "c" gives 2:ab1:c while "a" then "bc" gives 1:a2:bc; plain
  // joining would give abc for both. WaitTimeSeconds is not among the parts, so a retry with
  // another wait still matches its first request.
  std::string out;
  auto add = [&](std::string_view v) {
    out += std::to_string(v.size());
    out.push_back(':');
    out += v;
  };
  for (std::string_view v : {std::string_view(sql), std::string_view(t.cluster_identifier),
                             std::string_view(t.workgroup_name), std::string_view(t.database),
                             std::string_view(t.db_user), std::string_view(t.secret_arn)}) {
    add(v);
  }
  add(in.Get("WithEvent").BoolOr(false) ? "1" : "0");
  add(in.Get("StatementName").StringOr());
  return out;
}

ApiError ConnectionError(const std::string& message) {
  return {"DatabaseConnectionException", message, 500, ""};
}

}  // namespace

// Cuts one page out of items, whose elements are already JSON text and are copied in unescaped.
// The token holds nothing but the offset of the next item, so callers must rebuild the list in the
// same order for each page. With 2500 items and a page of 1000, the first answer carries
// v1:list:1000, the second v1:list:2000, and the third has 500 items and no token.
OpResult PageList(const std::vector<std::string>& items, const JsonValue& input, int default_page,
                  std::string_view member, std::string_view token_key) {
  int64_t max = default_page;
  JsonValue mr = input.Get("MaxResults");
  if (mr.valid() && !mr.IsNull()) {
    if (!mr.IsNumber()) return Validation("MaxResults must be a number.");
    max = mr.Int64Or(0);
    if (max < 0 || max > 1000) return Validation("MaxResults must be between 0 and 1000.");
    if (max == 0) max = default_page;
  }
  size_t begin = 0;
  JsonValue tok = input.Get(token_key);
  if (tok.valid() && !tok.IsNull()) {
    std::string t = tok.StringOr();
    // The prefix is 8 characters long, so an accepted token has 1 to 11 digits, too few to
    // overflow a 64-bit size_t.
    bool ok = t.starts_with("v1:list:") && t.size() > 8 && t.size() < 20;
    size_t off = 0;
    for (size_t i = 8; ok && i < t.size(); ++i) {
      ok = t[i] >= '0' && t[i] <= '9';
      off = off * 10 + (t[i] - '0');
    }
    // An offset equal to the list's size is accepted and gives an empty page; a larger one is
    // refused, which keeps begin from passing end.
    if (!ok || off > items.size()) return Validation("Invalid NextToken.");
    begin = off;
  }
  size_t end = std::min(items.size(), begin + static_cast<size_t>(max));
  std::string out = "{";
  AppendJsonString(out, member, JsonEscape::kMinimal);
  out += ":[";
  for (size_t i = begin; i < end; ++i) {
    if (i > begin) out.push_back(',');
    out += items[i];
  }
  out.push_back(']');
  if (end < items.size()) {
    out.push_back(',');
    AppendJsonString(out, token_key, JsonEscape::kMinimal);
    out += ":\"v1:list:" + std::to_string(end) + "\"";
  }
  out.push_back('}');
  return out;
}

// Gives zero seconds for an absent or null member, which callers read as "do not wait". An
// explicit 0 is refused by the range check instead.
std::variant<std::chrono::seconds, ApiError> DataApi::WaitOf(std::string_view op,
                                                             const JsonValue& in) {
  JsonValue v = in.Get("WaitTimeSeconds");
  if (!v.valid() || v.IsNull()) return std::chrono::seconds(0);
  // An endpoint that predates the member refuses it as any unknown one.
  if (std::optional<FaultRule> refuse = faults_->RefuseWait(op)) {
    Count("WaitTimeSecondsRefused");
    return ApiError{refuse->code, refuse->message, 400, ""};
  }
  if (!v.IsNumber()) return Validation("WaitTimeSeconds must be a number.");
  // The number is read both ways to catch fractions: 2.5 equals no whole number, so the comparison
  // fails whatever the integer read gives.
  const double d = v.DoubleOr(0);
  const int64_t n = v.Int64Or(0);
  if (d != static_cast<double>(n)) return Validation("WaitTimeSeconds must be an integer.");
  if (n < 1 || n > 30) {
    return Validation(
        Sprintf("1 validation error detected: Value '%d' at 'waitTimeSeconds' failed to satisfy "
                "constraint: Member must have value %s",
                n, n < 1 ? "greater than or equal to 1" : "less than or equal to 30"));
  }
  return std::chrono::seconds(n);
}

void DataApi::Count(const std::string& what) {
  std::lock_guard<std::mutex> l(counters_mu_);
  ++counters_[what];
}

// Returns a copy taken under the lock, so the caller can walk it while other requests go on
// counting.
std::map<std::string, long> DataApi::Counters() {
  std::lock_guard<std::mutex> l(counters_mu_);
  return counters_;
}

void DataApi::ResetCounters() {
  std::lock_guard<std::mutex> l(counters_mu_);
  counters_.clear();
}

OpResult DataApi::Handle(std::string_view op, const JsonValue& in) {
  if (op == "ExecuteStatement") return ExecuteStatement(in);
  if (op == "DescribeStatement") return DescribeStatement(in);
  if (op == "GetStatementResult") return GetStatementResult(in);
  if (op == "CancelStatement") return CancelStatement(in);
  if (op == "ListDatabases") return ListDatabases(in);
  if (op == "ListSchemas") return ListSchemas(in);
  if (op == "ListTables") return ListTables(in);
  if (op == "DescribeTable") return DescribeTable(in);
  return ApiError{"UnknownOperationException",
                  Sprintf("Operation %s is not supported by this emulator.", op), 400, ""};
}

// Checks the connection members and finds the configured target. Contradictory input is an
// ApiError at once, but an unknown database or user is put in connect_error and the call still
// succeeds. The metadata calls then answer with DatabaseConnectionException, while
// ExecuteStatement passes the target on to Submit.
std::variant<StatementTarget, ApiError> DataApi::ResolveTarget(const JsonValue& in) {
  StatementTarget t;
  bool has_cluster = false, has_workgroup = false, has_user = false, has_secret = false;
  if (auto e = OptString(in, "ClusterIdentifier", &t.cluster_identifier, &has_cluster)) return *e;
  if (auto e = OptString(in, "WorkgroupName", &t.workgroup_name, &has_workgroup)) return *e;
  if (auto e = OptString(in, "DbUser", &t.db_user, &has_user)) return *e;
  if (auto e = OptString(in, "SecretArn", &t.secret_arn, &has_secret)) return *e;
  if (auto e = ReqString(in, "Database", &t.database)) return *e;
  // Equal flags mean that both or neither were given, and both cases are refused. The flags record
  // presence, so an empty string counts as given.
  if (has_cluster == has_workgroup) {
    return Validation("Either ClusterIdentifier or WorkgroupName must be specified, but not both.");
  }
  if (has_user && has_secret)
    return Validation("Only one of DbUser or SecretArn can be specified.");
  if (has_cluster && !has_user && !has_secret) {
    return Validation("Either DbUser or SecretArn must be specified when connecting to a cluster.");
  }
  const std::vector<Target>& list = has_cluster ? config_.clusters : config_.workgroups;
  const std::string& name = has_cluster ? t.cluster_identifier : t.workgroup_name;
  auto target =
      std::find_if(list.begin(), list.end(), [&](const Target& x) { return x.name == name; });
  if (target == list.end()) return Validation("Redshift endpoint doesn't exist in this region.");
  std::string user = t.db_user;
  if (has_secret) {
    auto secret = std::find_if(
        config_.secrets.begin(), config_.secrets.end(),
        [&](const Secret& s) { return s.arn == t.secret_arn || s.name == t.secret_arn; });
    if (secret == config_.secrets.end())
      return Validation("Secrets Manager can't find the specified secret.");
    auto doc = JsonDocument::Parse(secret->secret_string);
    // A secret that is not JSON leaves user empty, because DbUser cannot be given along with
    // SecretArn. The db_users check is then skipped, as it is for a workgroup request with neither
    // member.
    if (doc.ok()) user = doc->root()["username"].StringOr();
  }
  // The database is tested first, so a request with an unknown database and an unknown user
  // reports the database.
  if (std::find(target->databases.begin(), target->databases.end(), t.database) ==
      target->databases.end()) {
    t.connect_error = Sprintf("FATAL: database \"%s\" does not exist", t.database);
  } else if (!target->db_users.empty() && !user.empty() &&
             std::find(target->db_users.begin(), target->db_users.end(), user) ==
                 target->db_users.end()) {
    t.connect_error = Sprintf("FATAL: user \"%s\" does not exist", user);
  }
  return t;
}

// The checks on the input come before Submit, so a request they refuse starts nothing. With a
// ClientToken, the lookup, the submit and the recording form one step under tokens_mu_; without
// that lock, two simultaneous retries could both miss the token and run the SQL twice.
OpResult DataApi::ExecuteStatement(const JsonValue& in) {
  std::string sql;
  if (auto e = ReqString(in, "Sql", &sql)) return *e;
  if (sql.empty() || sql.size() > static_cast<size_t>(config_.max_sql_bytes)) {
    return Validation(Sprintf("Sql must be between 1 and %d bytes long.", config_.max_sql_bytes));
  }
  if (in.Get("Parameters").valid() && !in.Get("Parameters").IsNull()) {
    return Validation("Parameters are not supported by this emulator.");
  }
  auto wait = WaitOf("ExecuteStatement", in);
  if (auto* e = std::get_if<ApiError>(&wait)) return *e;
  auto target = ResolveTarget(in);
  if (auto* e = std::get_if<ApiError>(&target)) return *e;
  StatementTarget t = std::get<StatementTarget>(std::move(target));
  double created = NowSeconds();
  // A repeated ClientToken names the statement it started the first time,
  // so a retried call never runs its SQL twice; the same token with another
  // request is refused, as the service does.
  std::string token;
  if (auto e = OptString(in, "ClientToken", &token)) return *e;
  const std::string request = RequestFingerprint(in, sql, t);
  // Deferred, so requests with no token, or an empty one, do not queue for the lock.
  std::unique_lock<std::mutex> token_lock(tokens_mu_, std::defer_lock);
  if (!token.empty()) {
    token_lock.lock();
    if (auto it = tokens_.find(token); it != tokens_.end()) {
      if (it->second.request != request) {
        return Validation(
            "The ClientToken was already used with different request parameters. Use a new "
            "ClientToken for a new request.");
      }
      // Copied before unlocking, because another request may evict this entry once the lock is
      // free. The unlock comes before ExecuteAnswer, which can wait up to 30 seconds and would
      // hold up other requests that carry a token.
      const std::string id = it->second.id;
      token_lock.unlock();
      return ExecuteAnswer(t, created, id, std::get<std::chrono::seconds>(wait));
    }
  }
  auto id = statements_->Submit(sql, t);
  // A failed submit leaves the token unrecorded, so the client can retry with the same one; the
  // lock is released on return.
  if (auto* e = std::get_if<ApiError>(&id)) return *e;
  if (!token.empty()) {
    tokens_[token] = TokenUse{request, std::get<std::string>(id)};
    // A token already in tokens_ has returned above, so the queue and the map hold the same keys.
    // The oldest goes first: with max_stored_statements at 2000, recording token 2001 drops token
    // 1, and a later use of token 1 starts a new statement.
    token_order_.push_back(token);
    // Tokens live about as long as the statements they name.
    while (token_order_.size() > static_cast<size_t>(config_.max_stored_statements)) {
      tokens_.erase(token_order_.front());
      token_order_.pop_front();
    }
    token_lock.unlock();
  }
  return ExecuteAnswer(t, created, std::get<std::string>(id), std::get<std::chrono::seconds>(wait));
}

OpResult DataApi::ExecuteAnswer(const StatementTarget& t, double created, const std::string& id,
                                std::chrono::seconds wait) {
  // With a wait, the answer leaves when the statement has ended or the
  // wait is over, with the status of that moment. An ExecuteStatement is
  // never refused for the waiters already on its statement.
  auto got = wait.count() > 0 ? statements_->WaitForEnd(id, wait, /*limited=*/false)
                              : statements_->Describe(id);
  JsonWriter w;
  w.BeginObject();
  Echo(w, t);
  w.Key("CreatedAt").Double(created);
  if (const auto* info = std::get_if<StatementInfo>(&got)) {
    // HasResultSet is written for the three ended states and left out for any other, so a client
    // that does not get it has to ask again with DescribeStatement.
    if (info->status == "FINISHED" || info->status == "FAILED" || info->status == "ABORTED") {
      w.Key("HasResultSet").Bool(info->has_result_set);
    }
    w.Key("Id").String(id);
    if (info->redshift_pid != 0) w.Key("RedshiftPid").Int(info->redshift_pid);
    w.Key("Status").String(info->status);
  } else {
    // The lookup failed, but the statement was already submitted, so the answer still carries the
    // Id the client needs to ask about it.
    w.Key("Id").String(id);
  }
  w.EndObject();
  return w.Take();
}

OpResult DataApi::DescribeStatement(const JsonValue& in) {
  std::string id;
  if (auto e = ReqString(in, "Id", &id)) return *e;
  auto wait = WaitOf("DescribeStatement", in);
  if (auto* e = std::get_if<ApiError>(&wait)) return *e;
  const std::chrono::seconds secs = std::get<std::chrono::seconds>(wait);
  // This wait is limited, so it can be refused with ActiveWaitingRequestsExceededException, which
  // is counted and passed on; the wait in ExecuteAnswer is not limited.
  auto got = secs.count() > 0 ? statements_->WaitForEnd(id, secs, /*limited=*/true)
                              : statements_->Describe(id);
  if (auto* e = std::get_if<ApiError>(&got)) {
    if (e->code == "ActiveWaitingRequestsExceededException") Count("ActiveWaitingRequestsExceeded");
    return *e;
  }
  const StatementInfo& s = std::get<StatementInfo>(got);
  JsonWriter w;
  w.BeginObject();
  Echo(w, s.target);
  w.Key("CreatedAt").Double(s.created_at);
  w.Key("Duration").Int(s.duration_ns);
  if (!s.error.empty()) w.Key("Error").String(s.error, JsonEscape::kMinimal);
  w.Key("HasResultSet").Bool(s.has_result_set);
  w.Key("Id").String(s.id);
  w.Key("QueryString").String(s.sql, JsonEscape::kMinimal);
  w.Key("RedshiftPid").Int(s.redshift_pid);
  w.Key("RedshiftQueryId").Int(s.redshift_query_id);
  w.Key("ResultRows").Int(s.result_rows);
  w.Key("ResultSize").Int(s.result_size);
  w.Key("Status").String(s.status);
  w.Key("UpdatedAt").Double(s.updated_at);
  w.EndObject();
  return w.Take();
}

// Waits first if asked, then gets one page from Page and joins its ready-made JSON records into
// the body. The state the wait returns is dropped unless it is an error, so Page alone decides the
// answer for a statement that is still running.
OpResult DataApi::GetStatementResult(const JsonValue& in) {
  std::string id, token;
  if (auto e = ReqString(in, "Id", &id)) return *e;
  if (auto e = OptString(in, "NextToken", &token)) return *e;
  auto wait = WaitOf("GetStatementResult", in);
  if (auto* e = std::get_if<ApiError>(&wait)) return *e;
  if (const std::chrono::seconds secs = std::get<std::chrono::seconds>(wait); secs.count() > 0) {
    // Held until the statement has ended (or the wait is over); what it
    // then answers is what it would have answered at once.
    auto waited = statements_->WaitForEnd(id, secs, /*limited=*/true);
    if (auto* e = std::get_if<ApiError>(&waited)) {
      if (e->code == "ActiveWaitingRequestsExceededException") {
        Count("ActiveWaitingRequestsExceeded");
      }
      return *e;
    }
  }
  auto got = statements_->Page(id, token);
  if (auto* e = std::get_if<ApiError>(&got)) return *e;
  const ResultPage& p = std::get<ResultPage>(got);
  // An estimate for reserve: the metadata, 128 bytes for the keys, token and row count, and each
  // record with its comma. A low estimate costs a reallocation, not correctness.
  size_t size = p.result->column_metadata_json.size() + 128;
  for (size_t i = p.begin; i < p.end; ++i) size += p.result->records[i].size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"ColumnMetadata\":";
  out += p.result->column_metadata_json;
  if (!p.next_token.empty()) {
    out += ",\"NextToken\":";
    AppendJsonString(out, p.next_token, JsonEscape::kMinimal);
  }
  out += ",\"Records\":[";
  for (size_t i = p.begin; i < p.end; ++i) {
    if (i > p.begin) out.push_back(',');
    out += p.result->records[i];
  }
  out += "],\"TotalNumRows\":";
  // Counts the rows of the whole result, not of this page.
  out += std::to_string(p.result->records.size());
  out.push_back('}');
  return out;
}

OpResult DataApi::CancelStatement(const JsonValue& in) {
  std::string id;
  if (auto e = ReqString(in, "Id", &id)) return *e;
  if (auto e = statements_->Cancel(id)) return *e;
  return std::string("{\"Status\":true}");
}

namespace {

// Opens a session for a metadata call: `ConnectedDatabase` when given, else
// `Database`.
std::variant<std::unique_ptr<PgSession>, ApiError> OpenFor(const Config& config,
                                                           const StatementTarget& t,
                                                           const JsonValue& in) {
  std::string db = t.database;
  if (auto e = OptString(in, "ConnectedDatabase", &db)) return *e;
  // Reported before a connection is tried, so a database or user that the configuration does not
  // admit fails even if PostgreSQL has it.
  if (!t.connect_error.empty()) return ConnectionError(t.connect_error);
  auto s = PgSession::Open(config.postgres_conninfo, db);
  if (!s.ok()) return ConnectionError(s.error().Message());
  return std::move(*s);
}

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s, JsonEscape::kMinimal);
  return out;
}

}  // namespace

OpResult DataApi::ListDatabases(const JsonValue& in) {
  auto target = ResolveTarget(in);
  if (auto* e = std::get_if<ApiError>(&target)) return *e;
  const StatementTarget& t = std::get<StatementTarget>(target);
  // No session is opened here, so the connection error has to be checked directly; the other
  // metadata calls get this check from OpenFor.
  if (!t.connect_error.empty()) return ConnectionError(t.connect_error);
  const std::vector<Target>& list =
      t.cluster_identifier.empty() ? config_.workgroups : config_.clusters;
  std::string name = t.cluster_identifier.empty() ? t.workgroup_name : t.cluster_identifier;
  std::vector<std::string> items;
  for (const Target& x : list) {
    if (x.name != name) continue;
    for (const std::string& db : x.databases) items.push_back(Quoted(db));
  }
  return PageList(items, in, config_.list_page_size, "Databases", "NextToken");
}

OpResult DataApi::ListSchemas(const JsonValue& in) {
  auto target = ResolveTarget(in);
  if (auto* e = std::get_if<ApiError>(&target)) return *e;
  // The default matches every schema. An explicit empty string replaces it and matches none.
  std::string pattern = "%";
  if (auto e = OptString(in, "SchemaPattern", &pattern)) return *e;
  auto session = OpenFor(config_, std::get<StatementTarget>(target), in);
  if (auto* e = std::get_if<ApiError>(&session)) return *e;
  // The doubled backslash reaches SQL as \_, which makes LIKE match a real underscore instead of
  // any one character. ORDER BY gives the steady order that PageList's offsets rely on.
  auto rows = std::get<0>(session)->Rows(
      "SELECT nspname FROM pg_namespace WHERE nspname LIKE $1 AND nspname NOT LIKE 'pg\\_toast%' "
      "AND nspname NOT LIKE 'pg\\_temp\\_%' ORDER BY nspname",
      {pattern});
  if (!rows.ok()) return Validation(rows.error().Message());
  std::vector<std::string> items;
  for (auto& r : *rows) items.push_back(Quoted(r[0]));
  return PageList(items, in, config_.list_page_size, "Schemas", "NextToken");
}

OpResult DataApi::ListTables(const JsonValue& in) {
  auto target = ResolveTarget(in);
  if (auto* e = std::get_if<ApiError>(&target)) return *e;
  std::string schema = "%", table = "%";
  if (auto e = OptString(in, "SchemaPattern", &schema)) return *e;
  if (auto e = OptString(in, "TablePattern", &table)) return *e;
  auto session = OpenFor(config_, std::get<StatementTarget>(target), in);
  if (auto* e = std::get_if<ApiError>(&session)) return *e;
  // Ordinary, partitioned and foreign tables (r, p, f) are all reported as TABLE. The two system
  // schemas stay hidden even when SchemaPattern names them, whereas the ListSchemas query does not
  // exclude them.
  auto rows = std::get<0>(session)->Rows(
      "SELECT c.relname, n.nspname, CASE c.relkind WHEN 'v' THEN 'VIEW' WHEN 'm' THEN "
      "'MATERIALIZED VIEW' "
      "ELSE 'TABLE' END FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relkind IN ('r','v','m','p','f') AND n.nspname LIKE $1 AND c.relname LIKE $2 "
      "AND n.nspname NOT IN ('pg_catalog','information_schema') ORDER BY n.nspname, c.relname",
      {schema, table});
  if (!rows.ok()) return Validation(rows.error().Message());
  std::vector<std::string> items;
  for (auto& r : *rows)
    items.push_back("{\"name\":" + Quoted(r[0]) + ",\"schema\":" + Quoted(r[1]) +
                    ",\"type\":" + Quoted(r[2]) + "}");
  return PageList(items, in, config_.list_page_size, "Tables", "NextToken");
}

// Schema and Table are matched exactly, not as patterns. Without Table the query returns the
// columns of every matching relation in the schema, ordered by relation name; an unknown table
// gives an empty ColumnList, not an error.
OpResult DataApi::DescribeTable(const JsonValue& in) {
  auto target = ResolveTarget(in);
  if (auto* e = std::get_if<ApiError>(&target)) return *e;
  std::string schema = "public", table;
  if (auto e = OptString(in, "Schema", &schema)) return *e;
  if (auto e = OptString(in, "Table", &table)) return *e;
  auto session = OpenFor(config_, std::get<StatementTarget>(target), in);
  if (auto* e = std::get_if<ApiError>(&session)) return *e;
  // The casts fix the text read back below: attnotnull::text yields true or false, where a plain
  // boolean would arrive as t or f. The attnum > 0 test leaves out system columns such as ctid,
  // and attisdropped marks columns removed from the table.
  auto rows = std::get<0>(session)->Rows(
      "SELECT a.attname, a.atttypid::text, a.atttypmod::text, t.typname, a.attnotnull::text, "
      "coalesce(pg_get_expr(d.adbin, d.adrelid), ''), c.relname "
      "FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = "
      "c.relnamespace "
      "JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND "
      "d.adnum = a.attnum "
      "WHERE n.nspname = $1 AND ($2 = '' OR c.relname = $2) AND a.attnum > 0 AND NOT "
      "a.attisdropped "
      "AND c.relkind IN ('r','v','m','p','f') ORDER BY c.relname, a.attnum",
      {schema, table});
  if (!rows.ok()) return Validation(rows.error().Message());
  std::vector<std::string> items;
  for (auto& r : *rows) {
    ColumnInfo col;
    col.name = r[0];
    // An OID is unsigned, hence stoul; the type modifier is -1 for a type without one and needs
    // the signed stoi.
    DescribeType(static_cast<Oid>(std::stoul(r[1])), std::stoi(r[2]), r[3], &col);
    col.nullable = r[4] == "true" ? 0 : 1;
    col.column_default = r[5];
    col.schema_name = schema;
    col.table_name = r[6];
    std::string item;
    AppendColumnMetadata(item, col);
    items.push_back(std::move(item));
  }
  auto page = PageList(items, in, config_.list_page_size, "ColumnList", "NextToken");
  if (auto* body = std::get_if<std::string>(&page); body && !table.empty()) {
    // PageList's body ends with a closing brace, which is taken off so that TableName can follow
    // as the last member before the object is closed again. This happens on each page, and an
    // error passes through untouched.
    body->pop_back();
    *body += ",\"TableName\":" + Quoted(table) + "}";
  }
  return page;
}

}  // namespace vt::emulator
