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
// of a few milliseconds and a cap of one second, shortened by up to a
// quarter at random so that concurrent queries do not poll in lock-step.
// A statement is thus seen finished within min(cap, fraction x run time)
// of its end, and the number of checks grows with the logarithm of the run
// time up to the cap, then by one per cap interval.
inline constexpr double kPollFraction = 0.2;
inline constexpr double kPollJitter = 0.25;
inline constexpr Clock::duration kPollMinDelay = std::chrono::milliseconds(5);
inline constexpr Clock::duration kPollMaxDelay = std::chrono::seconds(1);

// The wait before the next status check after `elapsed` of polling;
// `jitter` in [0, 1] picks how much it is shortened (0: not at all).
Clock::duration PollDelay(Clock::duration elapsed, double jitter);

// A throttled status call (one the AWS client has already retried as far
// as its own retry mode allows) is asked again after a back-off that
// doubles with each throttled call in a row, from the floor to the cap,
// shortened by up to half at random so that throttled queries spread out.
inline constexpr Clock::duration kThrottleMinDelay = std::chrono::milliseconds(500);
inline constexpr Clock::duration kThrottleMaxDelay = std::chrono::seconds(8);
inline constexpr double kThrottleJitter = 0.5;

// The back-off after the `n`-th throttled status call in a row (n >= 1);
// `jitter` in [0, 1] as for PollDelay.
Clock::duration ThrottleDelay(int n, double jitter);

// True for errors marked by ThrottledCall and for the AWS throttling
// answers (ThrottlingException and its kin).
bool IsThrottlingError(const Error& err);

// The server-side wait for the next call under `ctx`: the whole seconds
// left before its deadline, at most `cap` (no deadline: `cap`); zero, which
// asks for no wait, when less than a second is left.
std::chrono::seconds ServerWaitFor(const Context& ctx, std::chrono::seconds cap);

// Polls the status of statement `id` until it is finished, canceled or
// failed (success).
//
// On a database with server-side waits (ServerWaitDB) each status call
// asks the service to hold its answer until the statement ends, for
// ServerWaitFor(ctx, MaxServerWait()); an answer it held is followed by the
// next call at once, one that came back early (no wait was taken, or an
// odd answer) by the client-side schedule above. When too many requests
// wait on the statement (kErrTooManyWaiters), or waits are not to be asked
// for, the schedule above serves alone.
//
// How it ends otherwise, never leaving the statement running for nobody:
//   * a throttled status call is asked again after ThrottleDelay, for as
//     long as `ctx` lives;
//   * the statement's own failure (IsStatementFailure) is returned as is:
//     there is nothing left to cancel;
//   * any other status error cancels the statement on a fresh context
//     bounded by sqlapi::kCleanupTimeout, then is returned;
//   * when `ctx` ends first, cancelled or out of time, the statement is
//     cancelled the same way, "request failed" is logged and the context's
//     error is returned.
// A failed cancel is logged and does not change the error returned.
Error WaitOnQueryID(const Context& ctx, const std::string& id, AsyncDB& db);
// The same for a statement started with a server-side wait, from what its
// start learnt: a statement already FAILED or ABORTED is described once,
// without a wait, for its error.
Error WaitOnStartedQuery(const Context& ctx, const StartedQuery& started, AsyncDB& db);

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_WAIT_H_
