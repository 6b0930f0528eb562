// The per-query runner of a query request: one task per query, all at
// once, each answer stored in the shared Response under its RefID.
//
// Thread-safety: `fn` runs on several threads at once and must be safe for
// that; RunPerQuery returns only after every task has finished, so nothing
// writes to the response afterwards.
#ifndef VT_SQLSOURCE_FANOUT_H_
#define VT_SQLSOURCE_FANOUT_H_

#include <functional>
#include <vector>

#include "core/context.h"
#include "sdk/backend/data.h"
#include "sqlsource/datasource.h"

namespace vt::sqlsource {

// Runs `fn` for every query and stores its answer under the query's RefID.
// A fault escaping `fn` (vt::Panic or any other exception) becomes that
// query's plugin error "SQL datasource query execution panic: <what>"; the
// other queries go on.
void RunPerQuery(const Context& ctx, const std::vector<backend::DataQuery>& queries,
                 Response& response,
                 const std::function<backend::DataResponse(const backend::DataQuery&)>& fn);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_FANOUT_H_
