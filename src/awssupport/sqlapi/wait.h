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

namespace vt::sqlapi {

// Status polling: the first check goes out at once; each later wait is a
// fixed fraction of the time the statement has run so far, between a floor
// of tens of milliseconds and a cap of one second, shortened by up to a
// quarter at random so that concurrent queries do not poll in lock-step.
// A statement is thus seen finished within min(cap, fraction x run time)
// of its end, and the number of checks grows with the logarithm of the run
// time up to the cap, then by one per cap interval.
inline constexpr double kPollFraction = 0.2;
inline constexpr double kPollJitter = 0.25;
inline constexpr Clock::duration kPollMinDelay = std::chrono::milliseconds(10);
inline constexpr Clock::duration kPollMaxDelay = std::chrono::seconds(1);

// The wait before the next status check after `elapsed` of polling;
// `jitter` in [0, 1] picks how much it is shortened (0: not at all).
Clock::duration PollDelay(Clock::duration elapsed, double jitter);

// Polls the status of statement `id` until it is finished, canceled or
// failed (success), on the schedule above. A status error is returned.
// When `ctx` ends first, cancelled or out of time, the statement is
// cancelled on a fresh context bounded by sqlapi::kCleanupTimeout (a failed
// cancel is logged), "request failed" is logged and the context's error is
// returned.
Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db);

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_WAIT_H_
