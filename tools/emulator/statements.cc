/*
 * Runs submitted SQL on worker threads against PostgreSQL and keeps status and results for later
 * calls. Submit queues a Statement; WorkerLoop takes it, Run lets Execute open a session and
 * render the rows as JSON, and Finish records how it ended and wakes the waiters. Describe,
 * WaitForEnd, Page and Cancel find the same Statement through by_id_. The mutex mu_ guards the
 * index, the queue and the changing fields, and isn't held while a query runs. A status goes from
 * SUBMITTED through PICKED and STARTED to FINISHED, FAILED or ABORTED, and may skip steps on the
 * way to the last two.
 */
#include "tools/emulator/statements.h"

#include <chrono>
#include <set>

#include "core/crypto.h"
#include "core/format.h"
#include "core/json.h"
#include "tools/emulator/pg.h"

namespace vt::emulator {

// Shared by the index, the queue, the worker and the waiters, so dropping it from the index
// doesn't pull it away from those still using it.
struct StatementStore::Statement {
  // Immutable after Submit.
  std::string id;
  std::string sql;
  StatementTarget target;
  double created_at = 0;
  int64_t query_id = 0;
  // Guarded by the store's mu_.
  std::string status = "SUBMITTED";
  std::string error;
  double updated_at = 0;
  double started_at = 0;
  int64_t duration_ns = -1;
  int pid = 0;
  bool cancel_requested = false;
  int waiters = 0;             // requests waiting for the end (WaitTimeSeconds)
  PGcancel* cancel = nullptr;  // set while the query runs
  bool has_result_set = false;
  int64_t result_rows = -1;
  std::shared_ptr<const ResultSet> result;
};

double NowSeconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

namespace {

// The final states. Waiting, eviction and Cancel rely on this list: a final state left out of it
// would hold waiters until their timeout and keep its statement in the store.
bool Ended(const std::string& status) {
  return status == "FINISHED" || status == "FAILED" || status == "ABORTED";
}

ApiError NotFound(const std::string& id) {
  ApiError e{"ResourceNotFoundException", "Query does not exist.", 400, ""};
  std::string rid;
  AppendJsonString(rid, id, JsonEscape::kMinimal);
  e.extra_json = "\"ResourceId\":" + rid;
  return e;
}

// Statement IDs are UUIDs, optionally with ":<n>" naming a sub-statement.
bool ValidId(const std::string& id) {
  // Text after the first ':' is cut off and not examined. The store's own keys are plain UUIDs, so
  // an ID with a suffix passes here and then isn't found.
  std::string base = id.substr(0, id.find(':'));
  if (base.size() != 36) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? base[i] != '-' : !std::isxdigit(static_cast<unsigned char>(base[i]))) return false;
  }
  return true;
}

// Next tokens name the statement and the first record of the next page.
std::string MakeToken(const std::string& id, size_t offset) {
  return Sprintf("v1:%s:%d", id, offset);
}

// Reverses MakeToken. The prefix ties a token to its statement, so one from another statement is
// refused. The limit of 12 digits keeps the number from overflowing a 64-bit size_t; Page checks
// whether it lies within the result.
std::optional<size_t> ParseToken(const std::string& id, const std::string& token) {
  std::string prefix = "v1:" + id + ":";
  if (!token.starts_with(prefix)) return std::nullopt;
  std::string_view num = std::string_view(token).substr(prefix.size());
  if (num.empty() || num.size() > 12) return std::nullopt;
  size_t v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

StatementStore::StatementStore(const Config& config, FaultInjector* faults)
    : config_(config), faults_(faults) {
  for (int i = 0; i < config_.workers; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

// Asks the server to stop running queries instead of waiting for their normal end, then joins the
// workers. A statement picked but not yet started has no cancel handle; the flag makes Execute
// return before it sends the query. Queued statements are left unrun by WorkerLoop.
StatementStore::~StatementStore() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& [id, st] : by_id_) {
      st->cancel_requested = true;
      if (st->cancel != nullptr) {
        char buf[256];
        PQcancel(st->cancel, buf, sizeof buf);
      }
    }
  }
  cv_.notify_all();
  ended_cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::variant<std::string, ApiError> StatementStore::Submit(std::string sql,
                                                           StatementTarget target) {
  auto st = std::make_shared<Statement>();
  st->id = NewUUID();
  st->sql = std::move(sql);
  st->target = std::move(target);
  st->created_at = st->updated_at = NowSeconds();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // active_ counts queued and running statements, from here until Finish. A refused statement
    // leaves no trace in the store.
    if (active_ >= config_.max_active_statements) {
      return ApiError{"ActiveStatementsExceededException",
                      "Active statements exceeded the allowed quota.", 400, ""};
    }
    ++active_;
    st->query_id = ++next_query_id_;
    by_id_[st->id] = st;
    order_.push_back(st->id);
    queue_.push_back(st);
    EvictLocked();
  }
  cv_.notify_one();
  return st->id;
}

void StatementStore::EvictLocked() {
  // Forget the oldest ended statements beyond the retention bound; running
  // ones are kept (they are bounded by the active-statement limit).
  size_t scanned = 0;
  // Statements that haven't ended move to the back and are counted, which ends the loop when
  // nothing else is left. With a bound of 2 and A running, B finished and C new, A is moved back,
  // B is erased, and order_ is left as C, A.
  while (by_id_.size() > static_cast<size_t>(config_.max_stored_statements) &&
         scanned < order_.size()) {
    std::string id = order_.front();
    order_.pop_front();
    auto it = by_id_.find(id);
    if (it != by_id_.end() && !Ended(it->second->status)) {
      order_.push_back(id);
      ++scanned;
      continue;
    }
    if (it != by_id_.end()) by_id_.erase(it);
  }
}

std::variant<StatementInfo, ApiError> StatementStore::Describe(const std::string& id) {
  if (!ValidId(id)) return Validation("Id must be a valid statement ID (a UUID).");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return NotFound(id);
  return InfoLocked(*it->second);
}

StatementInfo StatementStore::InfoLocked(const Statement& st) {
  StatementInfo info;
  info.id = st.id;
  info.sql = st.sql;
  info.target = st.target;
  info.status = st.status;
  info.error = st.error;
  info.created_at = st.created_at;
  info.updated_at = st.updated_at;
  info.duration_ns = st.duration_ns;
  info.redshift_pid = st.pid;
  info.redshift_query_id = st.query_id;
  info.has_result_set = st.has_result_set;
  info.result_rows = st.result_rows;
  // The rendered size if there is a result, 0 for a statement that ended without one, and -1 while
  // the statement is still under way.
  info.result_size = st.result ? st.result->bytes : (Ended(st.status) ? 0 : -1);
  info.result = st.result;
  return info;
}

// Returns the current state both when the statement ends and when the time runs out, so the caller
// has to look at the status. An ended statement is answered at once and takes no waiting slot.
std::variant<StatementInfo, ApiError> StatementStore::WaitForEnd(const std::string& id,
                                                                 std::chrono::milliseconds wait,
                                                                 bool limited) {
  if (!ValidId(id)) return Validation("Id must be a valid statement ID (a UUID).");
  std::unique_lock<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return NotFound(id);
  // Held by the waiter: the statement may be evicted from the index meanwhile.
  std::shared_ptr<Statement> st = it->second;
  if (!Ended(st->status)) {
    if (limited && st->waiters >= config_.max_waiters_per_statement) {
      return ApiError{"ActiveWaitingRequestsExceededException",
                      "The number of active requests waiting on this statement has been exceeded.",
                      400, ""};
    }
    ++st->waiters;
    // Waiting releases mu_, so workers can go on. The condition is tested again after a wake-up
    // because one condition variable serves all statements.
    ended_cv_.wait_for(lock, wait, [&] { return stopping_ || Ended(st->status); });
    --st->waiters;
  }
  return InfoLocked(*st);
}

std::variant<ResultPage, ApiError> StatementStore::Page(const std::string& id,
                                                        const std::string& next_token) {
  if (!ValidId(id)) return Validation("Id must be a valid statement ID (a UUID).");
  std::shared_ptr<const ResultSet> result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return NotFound(id);
    const Statement& st = *it->second;
    if (st.status != "FINISHED") {
      return Validation(
          st.status == "FAILED" || st.status == "ABORTED"
              ? "Query does not have result. Please check query status with DescribeStatement."
              : "Query has not finished yet. Please check query status with DescribeStatement.");
    }
    if (!st.has_result_set || !st.result) {
      return Validation(
          "Query does not have result. Please check query status with DescribeStatement.");
    }
    // The pointer is copied under the lock and the paging done without it; an eviction meanwhile
    // can't free the rows.
    result = st.result;
  }
  size_t begin = 0;
  if (!next_token.empty()) {
    std::optional<size_t> off = ParseToken(id, next_token);
    if (!off || *off > result->records.size()) return Validation("Invalid NextToken.");
    begin = *off;
  }
  size_t end = begin;
  int64_t bytes = 0;
  // The first record is taken whatever its size, or one above the byte limit would stop the paging
  // for good. With a limit of 100 bytes, enough rows allowed and records of 60, 30 and 20 bytes,
  // the page holds two (90 bytes) and the next token carries offset 2.
  while (end < result->records.size() &&
         (end == begin || (static_cast<int64_t>(end - begin) < config_.result_page_rows &&
                           bytes + static_cast<int64_t>(result->records[end].size()) <=
                               config_.result_page_bytes))) {
    bytes += static_cast<int64_t>(result->records[end].size());
    ++end;
  }
  ResultPage page{result, begin, end, ""};
  if (end < result->records.size()) page.next_token = MakeToken(id, end);
  return page;
}

std::optional<ApiError> StatementStore::Cancel(const std::string& id) {
  if (!ValidId(id)) return Validation("Id must be a valid statement ID (a UUID).");
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return NotFound(id);
  Statement& st = *it->second;
  if (Ended(st.status)) {
    return Validation("Could not cancel a query that is already in " + st.status +
                      " state with ID: " + id);
  }
  // Set even without a cancel handle, so a statement still queued or connecting is caught by
  // WorkerLoop or Execute before its query is sent.
  st.cancel_requested = true;
  if (st.cancel != nullptr) {
    char buf[256];
    PQcancel(st.cancel, buf, sizeof buf);  // the worker then sees the cancellation error
  }
  return std::nullopt;
}

void StatementStore::WorkerLoop() {
  while (true) {
    std::shared_ptr<Statement> st;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      st = queue_.front();
      queue_.pop_front();
      if (st->cancel_requested) {
        // Finish takes mu_ itself, and locking a std::mutex twice in one thread is undefined.
        lock.unlock();
        Finish(st, "ABORTED", "", nullptr, false, -1);
        continue;
      }
      st->status = "PICKED";
      st->updated_at = NowSeconds();
    }
    Run(st);
  }
}

// Turns the outcome of Execute into a final status. An injected failure ends the statement without
// touching the database.
void StatementStore::Run(const std::shared_ptr<Statement>& st) {
  if (std::optional<std::string> injected = faults_->StatementFailure(st->sql)) {
    Finish(st, "FAILED", *injected, nullptr, false, -1);
    return;
  }
  auto result = std::make_shared<ResultSet>();
  bool has_rows = false;
  int64_t rows = -1;
  std::optional<std::string> err = Execute(st, result.get(), &has_rows, &rows);
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Read after Execute, because a cancelled query comes back as an error that must show as
    // ABORTED without text, not as FAILED. A query that completed before the cancellation took
    // hold is ABORTED as well, and its rows are dropped.
    cancelled = st->cancel_requested;
  }
  if (cancelled) {
    Finish(st, "ABORTED", "", nullptr, false, -1);
  } else if (err) {
    Finish(st, "FAILED", *err, nullptr, false, -1);
  } else {
    Finish(st, "FINISHED", "", has_rows ? std::shared_ptr<const ResultSet>(result) : nullptr,
           has_rows, rows);
  }
}

// Must run once for each submitted statement, as it gives back the slot in active_ that Submit
// took.
void StatementStore::Finish(const std::shared_ptr<Statement>& st, const char* status,
                            std::string error, std::shared_ptr<const ResultSet> result,
                            bool has_rows, int64_t rows) {
  std::lock_guard<std::mutex> lock(mu_);
  st->status = status;
  st->error = std::move(error);
  st->updated_at = NowSeconds();
  // A start at 10.0 and an end at 10.25 give 250000000 ns. A statement that never started is
  // measured from its creation.
  double start = st->started_at > 0 ? st->started_at : st->created_at;
  st->duration_ns = static_cast<int64_t>((st->updated_at - start) * 1e9);
  st->result = std::move(result);
  st->has_result_set = has_rows;
  st->result_rows = rows;
  --active_;
  ended_cv_.notify_all();
}

namespace {

// Fills schema, table, nullability and unknown type names from the catalog
// once the main query has ended (the session is free again).
void LookUpColumnDetails(PgSession& session, const PGresult* shape, ResultSet* result) {
  int n = PQnfields(shape);
  std::set<Oid> tables, unknown_types;
  for (int i = 0; i < n; ++i) {
    if (PQftable(shape, i) != InvalidOid) tables.insert(PQftable(shape, i));
    if (RedshiftTypeName(PQftype(shape, i)).empty()) unknown_types.insert(PQftype(shape, i));
  }
  std::map<Oid, std::string> type_names;
  if (!unknown_types.empty()) {
    std::string list;
    // Builds an array literal such as "{16384,16390}", so that one text parameter carries a list
    // of varying length.
    for (Oid o : unknown_types) list += (list.empty() ? "{" : ",") + std::to_string(o);
    auto rows = session.Rows("SELECT oid::text, typname FROM pg_type WHERE oid = ANY($1::oid[])",
                             {list + "}"});
    // A failed lookup doesn't fail the statement; the type name falls back to "unknown" below.
    if (rows.ok()) {
      for (auto& r : *rows) type_names[static_cast<Oid>(std::stoul(r[0]))] = r[1];
    }
  }
  std::map<std::pair<Oid, int>, bool> not_null;
  std::map<Oid, std::pair<std::string, std::string>> table_names;
  if (!tables.empty()) {
    std::string list;
    for (Oid o : tables) list += (list.empty() ? "{" : ",") + std::to_string(o);
    list += "}";
    auto names = session.Rows(
        "SELECT c.oid::text, n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = "
        "c.relnamespace "
        "WHERE c.oid = ANY($1::oid[])",
        {list});
    if (names.ok()) {
      for (auto& r : *names) table_names[static_cast<Oid>(std::stoul(r[0]))] = {r[1], r[2]};
    }
    auto attrs = session.Rows(
        "SELECT attrelid::text, attnum::text, attnotnull::text FROM pg_attribute "
        "WHERE attrelid = ANY($1::oid[]) AND attnum > 0",
        {list});
    if (attrs.ok()) {
      for (auto& r : *attrs)
        not_null[{static_cast<Oid>(std::stoul(r[0])), std::stoi(r[1])}] = r[2] == "true";
    }
  }
  result->column_metadata_json = "[";
  for (int i = 0; i < n; ++i) {
    ColumnInfo& col = result->columns[i];
    Oid type = PQftype(shape, i);
    // For results with rows this repeats the call in Execute, now with the catalog's type name;
    // for empty results it is the first description of the column.
    DescribeType(type, PQfmod(shape, i), type_names.count(type) ? type_names[type] : "unknown",
                 &col);
    Oid table = PQftable(shape, i);
    if (table != InvalidOid) {
      auto tn = table_names.find(table);
      if (tn != table_names.end()) {
        col.schema_name = tn->second.first;
        col.table_name = tn->second.second;
      }
      auto nn = not_null.find({table, PQftablecol(shape, i)});
      if (nn != not_null.end()) col.nullable = nn->second ? 0 : 1;
    }
    if (i > 0) result->column_metadata_json.push_back(',');
    AppendColumnMetadata(result->column_metadata_json, col);
  }
  result->column_metadata_json.push_back(']');
}

}  // namespace

// Returns the error text, or nullopt on success. The result is filled without the lock because
// other threads can't reach it until Finish stores it.
std::optional<std::string> StatementStore::Execute(const std::shared_ptr<Statement>& st,
                                                   ResultSet* result, bool* has_rows,
                                                   int64_t* rows_affected) {
  if (!st->target.connect_error.empty()) return st->target.connect_error;
  auto session_or = PgSession::Open(config_.postgres_conninfo, st->target.database);
  if (!session_or.ok()) return session_or.error().Message();
  std::unique_ptr<PgSession> session = std::move(*session_or);
  PGconn* conn = session->conn();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked in the same locked block that publishes the handle: a Cancel that came earlier is
    // seen through the flag, a later one finds st->cancel.
    if (st->cancel_requested) return std::string("ERROR: canceling statement due to user request");
    st->cancel = PQgetCancel(conn);
    st->pid = session->BackendPid();
    st->status = "STARTED";
    st->started_at = st->updated_at = NowSeconds();
  }
  // Has to run on each way out after PQgetCancel, or the handle leaks. Clearing the pointer under
  // mu_ keeps Cancel from using a freed one.
  auto release_cancel = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    if (st->cancel != nullptr) PQfreeCancel(st->cancel);
    st->cancel = nullptr;
  };

  // The extended protocol refuses several commands in one text, as the Data
  // API's ExecuteStatement does; single-row mode keeps memory bounded by the
  // rendered result rather than by libpq's copy of it.
  if (PQsendQueryParams(conn, st->sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1) {
    release_cancel();
    return PgErrorText(nullptr, conn);
  }
  // libpq accepts this only right after the send, before the first PQgetResult.
  PQsetSingleRowMode(conn);
  std::optional<std::string> error;
  PgResult shape;
  bool too_big = false;
  // PQgetResult has to be drained down to null, or the session couldn't take the catalog queries
  // that follow.
  while (PGresult* raw = PQgetResult(conn)) {
    PgResult res(raw);
    ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_SINGLE_TUPLE) {
      if (too_big) continue;
      if (!shape) {
        shape = PgResult(PQcopyResult(raw, PG_COPYRES_ATTRS));
        int n = PQnfields(raw);
        result->columns.resize(n);
        for (int i = 0; i < n; ++i) {
          result->columns[i].name = PQfname(raw, i);
          DescribeType(PQftype(raw, i), PQfmod(raw, i), "", &result->columns[i]);
        }
      }
      std::string rec = "[";
      int n = PQnfields(raw);
      for (int i = 0; i < n; ++i) {
        if (i > 0) rec.push_back(',');
        // NULL is passed on separately, because NULL and an empty text both come back with length
        // 0.
        AppendField(rec, result->columns[i].kind,
                    std::string_view(PQgetvalue(raw, 0, i), PQgetlength(raw, 0, i)),
                    PQgetisnull(raw, 0, i) != 0);
      }
      rec.push_back(']');
      result->bytes += static_cast<int64_t>(rec.size());
      result->records.push_back(std::move(rec));
      // Checked after the append, so the kept text can pass the limit by one record. This path
      // doesn't set cancel_requested, so Run reports FAILED and not ABORTED.
      if (result->bytes > config_.max_result_bytes) {
        too_big = true;
        char buf[256];
        PGcancel* c = PQgetCancel(conn);
        PQcancel(c, buf, sizeof buf);
        PQfreeCancel(c);
      }
    } else if (status == PGRES_TUPLES_OK) {
      // End of a row-returning statement (possibly with no rows at all).
      *has_rows = true;
      if (!shape) {
        shape = PgResult(PQcopyResult(raw, PG_COPYRES_ATTRS));
        int n = PQnfields(raw);
        result->columns.resize(n);
        for (int i = 0; i < n; ++i) result->columns[i].name = PQfname(raw, i);
      }
    } else if (status == PGRES_COMMAND_OK) {
      // A text such as "3" after an INSERT of three rows, and empty for commands that count
      // nothing, such as CREATE TABLE.
      const char* tuples = PQcmdTuples(raw);
      *rows_affected = (tuples != nullptr && *tuples != '\0') ? std::stoll(tuples) : 0;
    } else if (!error) {
      error = PgErrorText(raw, conn);
    }
  }
  // Released before the catalog lookups, so a Cancel arriving from here on doesn't interrupt them.
  release_cancel();
  // Tested before error, which by now may hold the server's message about the cancellation made
  // above.
  if (too_big) {
    return Sprintf("ERROR: Query result exceeds the %d bytes limit of the Data API emulator",
                   config_.max_result_bytes);
  }
  if (error) return error;
  if (*has_rows) {
    *rows_affected = static_cast<int64_t>(result->records.size());
    LookUpColumnDetails(*session, shape.get(), result);
  }
  return std::nullopt;
}

}  // namespace vt::emulator
