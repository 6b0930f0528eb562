// The per-query runner of a query request: one task per query, run
// concurrently, each answer stored in the shared Response under its RefID.
//
// A panel's request carries a few queries, and each of them spends its time
// waiting on the database, so they all run at once. A request of thousands
// of queries (a script, a hostile caller) would take a thread, a stack, an
// HTTP exchange and a statement on the cluster for each of them at the same
// moment: the queries of one request run on at most kMaxConcurrentQueries
// threads (the calling thread is one of them), each taking the next query
// not yet started when it is done with one. Every query still runs, and is
// answered, whatever their number.
//
// Thread-safety: `fn` runs on several threads at once and must be safe for
// that; RunPerQuery returns only after every task has finished, so nothing
// writes to the response afterwards.
#ifndef VT_SQLSOURCE_FANOUT_H_
#define VT_SQLSOURCE_FANOUT_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "core/context.h"
#include "sdk/backend/data.h"
#include "sqlsource/datasource.h"

namespace vt::sqlsource {

// Most queries of one request that run at the same time.
inline constexpr size_t kMaxConcurrentQueries = 32;

// Runs `fn` for every query and stores its answer under the query's RefID.
// A fault escaping `fn` (vt::Panic or any other exception) becomes that
// query's plugin error "SQL datasource query execution panic: <what>"; the
// other queries go on. At most `max_concurrent` (at least 1) queries run at
// once; with no more queries than that, all of them run at once. `fn` is
// handed a reference into `queries`.
void RunPerQuery(const Context& ctx, const std::vector<backend::DataQuery>& queries,
                 Response& response,
                 const std::function<backend::DataResponse(const backend::DataQuery&)>& fn,
                 size_t max_concurrent = kMaxConcurrentQueries);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_FANOUT_H_
