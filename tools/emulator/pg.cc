/*
 * Opens PostgreSQL sessions and runs single statements over them, turning libpq's status codes and
 * message buffers into Result values. Open connects with fixed session settings, Exec runs a
 * statement and hands over the owned result, and Rows builds on Exec to copy the cells into
 * strings. Failed connections and failed statements both get their text from PgErrorText. A
 * session owns its connection from Open until its destructor.
 */
#include "tools/emulator/pg.h"

namespace vt::emulator {

std::string PgErrorText(const PGresult* res, PGconn* conn) {
  std::string msg;
  if (res != nullptr) {
    // Severity and primary message alone give one line such as "ERROR: division by zero"; the full
    // libpq text could add detail and hint lines, so it is only a fallback.
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    if (primary != nullptr) msg = std::string(sev ? sev : "ERROR") + ": " + primary;
    if (msg.empty()) msg = PQresultErrorMessage(res);
  }
  if (msg.empty() && conn != nullptr) msg = PQerrorMessage(conn);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  return msg.empty() ? "unknown database error" : msg;
}

Result<std::unique_ptr<PgSession>> PgSession::Open(const std::string& conninfo,
                                                   const std::string& database) {
  // The first "dbname" is expanded as a connection string; the keywords after
  // it override what it sets.
  const char* keys[] = {"dbname",           "dbname",          "options",
                        "application_name", "connect_timeout", nullptr};
  const char* values[] = {
      conninfo.c_str(),
      database.c_str(),
      "-c TimeZone=UTC -c DateStyle=ISO,MDY -c IntervalStyle=postgres -c extra_float_digits=1",
      "redshift-data-emulator",
      "10",
      nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) return Error::New("FATAL: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    // Copied before PQfinish, because the message buffer belongs to conn, which has to be finished
    // even after a failed connect.
    std::string msg = PgErrorText(nullptr, conn);
    PQfinish(conn);
    // libpq prefixes connection failures with the socket path; keep the
    // server's own words, which is what the Data API shows.
    size_t fatal = msg.find("FATAL:");
    if (fatal != std::string::npos) msg = msg.substr(fatal);
    return Error::New(msg);
  }
  return std::unique_ptr<PgSession>(new PgSession(conn));
}

PgSession::~PgSession() { PQfinish(conn_); }

Result<PgResult> PgSession::Exec(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string& p : params) values.push_back(p.c_str());
  // PQexecParams accepts a single command per call. The null types let the server infer them, and
  // the final 0 asks for text results.
  PgResult res(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0));
  ExecStatusType st = PQresultStatus(res.get());
  // An empty query counts as a failure too. A null result reads as PGRES_FATAL_ERROR and takes its
  // text from the connection.
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK)
    return Error::New(PgErrorText(res.get(), conn_));
  return res;
}

Result<std::vector<std::vector<std::string>>> PgSession::Rows(
    const std::string& sql, const std::vector<std::string>& params) {
  VT_ASSIGN_OR_RETURN(PgResult res, Exec(sql, params));
  std::vector<std::vector<std::string>> rows;
  int n = PQntuples(res.get()), m = PQnfields(res.get());
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    // Cells are copied because libpq's pointers die with `res`.
    for (int j = 0; j < m; ++j)
      row.emplace_back(PQgetvalue(res.get(), i, j), PQgetlength(res.get(), i, j));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vt::emulator
