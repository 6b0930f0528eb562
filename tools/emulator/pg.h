// A PostgreSQL session over libpq, as the statements and metadata calls of
// the emulator use it.
//
// Sessions run in UTC with ISO dates so that timestamps render the way the
// Data API delivers them. A `PgSession` belongs to one thread; only
// `Canceller::Cancel` may be called from another thread.
#ifndef VT_TOOLS_EMULATOR_PG_H_
#define VT_TOOLS_EMULATOR_PG_H_

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace vt::emulator {

// Frees a PGresult.
struct PgResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultDeleter>;

class PgSession {
 public:
  // Opens a session on `database` with the server parameters of `conninfo`.
  static Result<std::unique_ptr<PgSession>> Open(const std::string& conninfo,
                                                 const std::string& database);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  PGconn* conn() const { return conn_; }
  int BackendPid() const { return PQbackendPID(conn_); }

  // Runs one statement with text parameters and returns its whole result;
  // an error carries the server's message.
  Result<PgResult> Exec(const std::string& sql, const std::vector<std::string>& params = {});
  // Rows of a query as text cells (NULL as the empty text).
  Result<std::vector<std::vector<std::string>>> Rows(const std::string& sql,
                                                     const std::vector<std::string>& params = {});

 private:
  explicit PgSession(PGconn* conn) : conn_(conn) {}
  PGconn* conn_;
};

// The message of a failed result or connection, trimmed of its newline.
std::string PgErrorText(const PGresult* res, PGconn* conn);

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_PG_H_
