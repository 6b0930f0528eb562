/*
 * Runs SQL over libpq and serves the answers as in-memory cursors behind the sqlutil interfaces. A
 * query takes a connection from the pool, sends its text and reads the results to the end before a
 * cursor is built, so server errors come back from the query call and stepping through rows does
 * no I/O. The cursor owns the results and the connection; closing or destroying it frees the
 * results and offers the connection back. Cursors share ownership of the pool, so it outlives
 * them, and a mutex guards its idle list and closed flag.
 */
#include "sqlsource/testing/pgdriver.h"

#include <libpq-fe.h>

#include <charconv>
#include <mutex>
#include <vector>

#include "core/format.h"
#include "core/time.h"

namespace vt::sqltesting {

namespace {

using sqlutil::Cell;
using sqlutil::ColumnType;
using sqlutil::ScanKind;
using sqlutil::ScanType;

// libpq returns an object even when connecting fails, and it still has to be finished; owning it
// from the start covers the early error returns.
struct PGconnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using ConnPtr = std::unique_ptr<PGconn, PGconnCloser>;
struct PGresultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, PGresultClearer>;

Error PgError(std::string_view what, PGconn* c) {
  std::string msg = c ? PQerrorMessage(c) : "no connection";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return Errorf("%s: %s", what, msg);
}

// PgRows::Values() switches on the same OIDs, so a type changed here needs a matching cell there.
// Integer widths exist only here: int2, int4 and int8 all become Cell::Int.
ScanType ScanTypeForOid(Oid oid) {
  switch (oid) {
    case 16:
      return ScanType::Plain(ScanKind::kBool);
    case 20:
      return ScanType::Plain(ScanKind::kInt64);
    case 21:
      return ScanType::Plain(ScanKind::kInt16);
    case 23:
      return ScanType::Plain(ScanKind::kInt32);
    case 700:
      return ScanType::Plain(ScanKind::kFloat32);
    case 701:
      return ScanType::Plain(ScanKind::kFloat64);
    case 1114:
    case 1184:
      return ScanType::Plain(ScanKind::kTime);
    case 17:
    case 1700:
      return ScanType::Plain(ScanKind::kBytes);
    default:
      return ScanType::Plain(ScanKind::kString);
  }
}

std::string TypeName(Oid oid) {
  switch (oid) {
    case 16:
      return "BOOL";
    case 20:
      return "INT8";
    case 21:
      return "INT2";
    case 23:
      return "INT4";
    case 700:
      return "FLOAT4";
    case 701:
      return "FLOAT8";
    case 1114:
      return "TIMESTAMP";
    case 1184:
      return "TIMESTAMPTZ";
    case 17:
      return "BYTEA";
    case 1700:
      return "NUMERIC";
    case 25:
      return "TEXT";
    case 1043:
      return "VARCHAR";
    default:
      return Sprintf("OID%d", oid);
  }
}

// "2024-01-02 03:04:05.25+00" (or without zone) as RFC 3339.
Result<Time> ParsePgTime(std::string_view s) {
  std::string t(s);
  if (t.size() > 10 && t[10] == ' ') t[10] = 'T';
  // The search starts at index 19, just past the seconds, so the hyphens of the date are not taken
  // for a zone sign. In the example above the "+" is at 22 of 25 characters, and the 3 left over
  // get ":00" appended.
  size_t zone = t.find_first_of("+-", 19);
  if (zone == std::string::npos) {
    t += "Z";
  } else if (t.size() - zone == 3) {
    t += ":00";
  }
  return ParseRFC3339(t);
}

class PgPool;

class PgRows final : public sqlutil::Rows {
 public:
  PgRows(std::shared_ptr<PgPool> pool, ConnPtr conn, std::vector<ResultPtr> results, Error err)
      : pool_(std::move(pool)), conn_(std::move(conn)), results_(std::move(results)), err_(err) {}
  ~PgRows() override { Close(); }

  Result<std::vector<std::string>> Columns() override {
    std::vector<std::string> out;
    if (PGresult* r = Current()) {
      for (int i = 0; i < PQnfields(r); ++i) out.emplace_back(PQfname(r, i));
    }
    return out;
  }
  Result<std::vector<ColumnType>> ColumnTypes() override {
    std::vector<ColumnType> out;
    if (PGresult* r = Current()) {
      for (int i = 0; i < PQnfields(r); ++i) {
        Oid oid = PQftype(r, i);
        out.push_back(ColumnType{PQfname(r, i), TypeName(oid), std::nullopt, ScanTypeForOid(oid)});
      }
    }
    return out;
  }
  // row_ starts at -1, so the first call moves to row 0. At the end it stays on the last row and
  // further calls keep returning false, as they do after Close().
  bool Next() override {
    PGresult* r = Current();
    if (r == nullptr || row_ + 1 >= PQntuples(r)) return false;
    ++row_;
    return true;
  }
  // Needs a Next() that returned true, and no more cells than the result has columns. Values
  // arrive as text; NULL is tested first because libpq gives an empty string for it too.
  Error Values(std::span<Cell> cells) override {
    PGresult* r = Current();
    for (int i = 0; i < static_cast<int>(cells.size()); ++i) {
      if (PQgetisnull(r, row_, i)) {
        cells[i] = Cell::Null();
        continue;
      }
      std::string_view text(PQgetvalue(r, row_, i), static_cast<size_t>(PQgetlength(r, row_, i)));
      switch (PQftype(r, i)) {
        case 16:
          cells[i] = Cell::Bool(text == "t");
          break;
        case 20:
        case 21:
        case 23: {
          int64_t v = 0;
          std::from_chars(text.data(), text.data() + text.size(), v);
          cells[i] = Cell::Int(v);
          break;
        }
        case 700:
        case 701: {
          double v = 0;
          std::from_chars(text.data(), text.data() + text.size(), v);
          cells[i] = Cell::Float(v);
          break;
        }
        case 1114:
        case 1184: {
          auto t = ParsePgTime(text);
          if (!t.ok()) return t.error();
          cells[i] = Cell::Timestamp(*t);
          break;
        }
        case 17:
        case 1700:
          // The cell holds the server's text form: a numeric 12.50 becomes the five bytes "12.50".
          cells[i] = Cell::Bytes(text);
          break;
        default:
          cells[i] = Cell::String(text);
      }
    }
    return nullptr;
  }
  bool NextResultSet() override {
    if (set_ + 1 >= results_.size()) return false;
    ++set_;
    // Back before the first row, so the caller has to call Next() again for the new set.
    row_ = -1;
    return true;
  }
  Error Err() override { return err_; }
  Error Close() override;

 private:
  PGresult* Current() { return set_ < results_.size() ? results_[set_].get() : nullptr; }

  std::shared_ptr<PgPool> pool_;
  ConnPtr conn_;
  std::vector<ResultPtr> results_;
  Error err_;
  size_t set_ = 0;
  int row_ = -1;
};

class PgPool final : public sqlutil::Connection, public std::enable_shared_from_this<PgPool> {
 public:
  explicit PgPool(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  // Reuses the connection given back last. The lock is released before connecting, so a slow
  // server does not block other users of the pool.
  Result<ConnPtr> Take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return sqlutil::kErrConnDone;
      if (!idle_.empty()) {
        ConnPtr c = std::move(idle_.back());
        idle_.pop_back();
        return c;
      }
    }
    // Appended as a keyword/value pair, so conninfo must be in that form and not a URI.
    std::string info = conninfo_ + " options='-c TimeZone=UTC'";
    ConnPtr c(PQconnectdb(info.c_str()));
    if (PQstatus(c.get()) != CONNECTION_OK) return PgError("connect", c.get());
    return c;
  }
  // A connection left inside a transaction, for example by a bare BEGIN, is not kept, since the
  // next query would run in that transaction. Whatever is not kept is closed when c is destroyed.
  void Give(ConnPtr c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_ && PQstatus(c.get()) == CONNECTION_OK &&
        PQtransactionStatus(c.get()) == PQTRANS_IDLE) {
      idle_.push_back(std::move(c));
    }
  }

  // Connections held by open cursors stay usable; Give() drops them later because closed_ is set.
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    idle_.clear();
    return nullptr;
  }
  Error Ping() override { return PingContext(Context()); }
  Error PingContext(const Context& ctx) override {
    auto rows = QueryContext(ctx, "SELECT 1", {});
    if (!rows.ok()) return rows.error();
    Error err = (*rows)->Err();
    (*rows)->Close();
    return err;
  }

  Result<std::unique_ptr<sqlutil::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                      const sqlutil::Args& args) override {
    VT_RETURN_IF_ERROR(ctx.Err());
    VT_ASSIGN_OR_RETURN(ConnPtr conn, Take());
    std::string text(sql);
    int sent;
    if (args.empty()) {
      sent = PQsendQuery(conn.get(), text.c_str());
    } else {
      // Both vectors get their full size up front: ptrs points into the strings of values, which
      // must not move before the send.
      std::vector<std::string> values(args.size());
      std::vector<const char*> ptrs(args.size());
      for (size_t i = 0; i < args.size(); ++i) {
        const auto& v = args[i].value;
        // The cases follow the order of the variant's alternatives, so reordering those breaks the
        // mapping.
        switch (v.index()) {
          case 0:
            ptrs[i] = nullptr;
            // Skips the assignment below the switch; the null pointer sends SQL NULL, not an empty
            // string.
            continue;
          case 1:
            values[i] = std::to_string(std::get<int64_t>(v));
            break;
          case 2:
            values[i] = FormatFloatG(std::get<double>(v));
            break;
          case 3:
            values[i] = std::get<bool>(v) ? "true" : "false";
            break;
          case 4:
            values[i] = std::get<std::string>(v);
            break;
          case 5:
            values[i] = FormatRFC3339Nano(std::get<Time>(v));
            break;
        }
        ptrs[i] = values[i].c_str();
      }
      sent = PQsendQueryParams(conn.get(), text.c_str(), static_cast<int>(args.size()), nullptr,
                               ptrs.data(), nullptr, nullptr, 0);
    }
    if (!sent) return PgError("send", conn.get());

    // A cancelled context asks the server to cancel the running statement;
    // the results then carry the server's cancellation error.
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(PQgetCancel(conn.get()), PQfreeCancel);
    // The callback refers to cancel, which is declared first and therefore destroyed after reg.
    Context::Registration reg = ctx.OnCancel([&cancel] {
      char buf[256];
      PQcancel(cancel.get(), buf, sizeof buf);
    });
    std::vector<ResultPtr> results;
    Error failure;
    // Reads until null even after a failure, because libpq accepts no new query on the connection
    // before that. Only the first error is kept.
    while (PGresult* r = PQgetResult(conn.get())) {
      ResultPtr res(r);
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_TUPLES_OK) {
        results.push_back(std::move(res));
      } else if (st != PGRES_COMMAND_OK && !failure) {
        std::string msg = PQresultErrorMessage(r);
        while (!msg.empty() && msg.back() == '\n') msg.pop_back();
        failure = Error::New(msg);
      }
    }
    // Must come before the connection returns to the pool, or a late cancellation could hit the
    // next query on it.
    reg.Reset();
    if (failure) {
      Give(std::move(conn));
      if (ctx.Err()) return ctx.Err();
      return failure;
    }
    return std::unique_ptr<sqlutil::Rows>(
        std::make_unique<PgRows>(shared_from_this(), std::move(conn), std::move(results), nullptr));
  }

 private:
  std::string conninfo_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<ConnPtr> idle_;
};

// Runs again from the destructor; by then conn_ is null, so the connection is given back only
// once.
Error PgRows::Close() {
  results_.clear();
  if (conn_) pool_->Give(std::move(conn_));
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<sqlutil::Connection>> OpenPostgres(const std::string& conninfo) {
  auto pool = std::make_shared<PgPool>(conninfo);
  VT_ASSIGN_OR_RETURN(ConnPtr c, pool->Take());
  // The connection opened for the check stays idle in the pool and serves the first query.
  pool->Give(std::move(c));
  return std::shared_ptr<sqlutil::Connection>(pool);
}

}  // namespace vt::sqltesting
