// A test-only SQL pool over a real PostgreSQL server (libpq), to prove the
// framework against a real database: cancellation, NULLs and type
// conversions.
//
// Each query takes an idle libpq connection (or opens one) and returns it
// when its cursor closes; statements without arguments use the simple
// protocol (several statements give several result sets), statements with
// arguments the extended one (values sent as text). Cancelling the query's
// context sends a cancel request to the server. Sessions run with
// TimeZone=UTC.
//
// Column scan types by type OID: int2 int16, int4 int32, int8 int64, float4
// float32, float8 float64, bool, text/varchar/name string, timestamp and
// timestamptz time, bytea and numeric byte strings; anything else string.
// Nullability is unknown.
//
// Thread-safety: the pool is safe for concurrent use; a cursor belongs to
// one thread.
#ifndef VT_SQLSOURCE_TESTING_PGDRIVER_H_
#define VT_SQLSOURCE_TESTING_PGDRIVER_H_

#include <memory>
#include <string>

#include "sqlsource/sqlutil/sql.h"

namespace vt::sqltesting {

// Opens a pool on `conninfo` (checked by opening one connection).
Result<std::shared_ptr<sqlutil::Connection>> OpenPostgres(const std::string& conninfo);

}  // namespace vt::sqltesting

#endif  // VT_SQLSOURCE_TESTING_PGDRIVER_H_
