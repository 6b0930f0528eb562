// SharedFlight: identical queries on different processes share one
// statement through the shared store.
//
// `Do` is what one process does for one query key (inside its in-process
// single-flight execution, so each process has at most one of these per
// key at a time):
//   * It joins the key in the store. When an answer is kept (and
//     `check_answer`), that is the outcome. When nobody holds the key's
//     lease, this process takes it and runs the statement (`run`), renewing
//     the lease while it runs, and publishes the outcome (frames, or the
//     error with its source) for `answer_ttl`, giving the lease up in the
//     same step. Otherwise it waits, polling the store, for the answer.
//   * A waiter whose lease holder goes away (crashed, or gave the lease up
//     without an answer) takes the lease over and runs the statement
//     itself. A waiter whose context ends (every caller of this process
//     has left) leaves alone: it says so to the store and returns the
//     context's error.
//   * The runner runs the statement under a context of its own. It cancels
//     it only when its own context has ended (no caller here) and no other
//     process still wants the answer.
//   * Any store failure makes the query run here as if no store were
//     configured; an answer too large to keep tells the waiters to do so.
//
// `ctx` carries no deadline of its own in the plugin: callers wait on the
// in-process flight, each until its own deadline, and the flight's context
// ends when the last of them has gone.
//
// Thread-safety: Do may be called concurrently from any number of threads.
#ifndef VT_SQLSOURCE_SHAREDSTORE_SHARED_FLIGHT_H_
#define VT_SQLSOURCE_SHAREDSTORE_SHARED_FLIGHT_H_

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "sdk/data/frame.h"
#include "sqlsource/sharedstore/shared_store.h"

namespace vt::sqlsource::sharedstore {

struct FlightOutcome {
  data::Frames frames;
  Error err;
};
using FlightRun = std::function<FlightOutcome(const Context&)>;

struct FlightStats {
  bool waited = false;     // this process waited for another's statement
  bool took_over = false;  // and then ran it itself
  bool ran = false;        // this process ran the statement
};

// REQUIRES: run is callable; answer_ttl > 0.
FlightOutcome SharedDo(const Context& ctx, SharedStore& store, const StoreKeys& keys,
                       bool check_answer, std::chrono::milliseconds answer_ttl, FlightRun run,
                       FlightStats* stats = nullptr);

}  // namespace vt::sqlsource::sharedstore

#endif  // VT_SQLSOURCE_SHAREDSTORE_SHARED_FLIGHT_H_
