// Waiting for an asynchronous statement to end.
//
// Thread-safety: WaitOnQueryID blocks only its caller; the database must be
// safe for concurrent use (async_db.h).
#ifndef VT_AWSSUPPORT_SQLAPI_WAIT_H_
#define VT_AWSSUPPORT_SQLAPI_WAIT_H_

#include <chrono>
#include <string>

#include "awssupport/sqlapi/async_db.h"
#include "core/context.h"
#include "core/error.h"

namespace vt::awsds {

// The n-th wait between two status checks (n from 0): 200 ms doubled n
// times, at most 10 minutes.
std::chrono::milliseconds WaitBackoff(int n);

// Polls the status of statement `id` until it is finished, canceled or
// failed (success), with the back-off above. A status error is returned.
// When `ctx` ends first, cancelled or out of time, the statement is
// cancelled on a fresh context bounded by awssql::kCleanupTimeout (a failed
// cancel is logged), "request failed" is logged and the context's error is
// returned.
Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db);

}  // namespace vt::awsds

#endif  // VT_AWSSUPPORT_SQLAPI_WAIT_H_
