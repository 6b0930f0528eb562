// The query API every AWS SQL data source offers to the generic AWS layers
// (client cache, common routes): execute, status, stop, and the listings the
// editor needs.
//
// Thread-safety: an API object is shared by all requests of a data source
// and connection arguments and must be safe for concurrent use.
#ifndef VT_AWSSUPPORT_SQLAPI_API_H_
#define VT_AWSSUPPORT_SQLAPI_API_H_

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::sqlapi {

using Options = sqlutil::Options;  // string-to-string map

// How long the clean-up calls made after a request has ended (cancelling its
// statement) may take. They run on a fresh context of their own, since the
// request's has ended, but never without a bound.
inline constexpr std::chrono::seconds kCleanupTimeout{10};

struct ExecuteQueryInput {
  std::string ID;  // not read by every implementation
  std::string Query;
};
struct ExecuteQueryOutput {
  std::string ID;
};
struct ExecuteQueryStatus {
  std::string ID;
  bool Finished = false;
  std::string State;
};

class AWSAPI {
 public:
  virtual ~AWSAPI() = default;
  virtual Result<ExecuteQueryOutput> Execute(const Context& ctx, const ExecuteQueryInput& in) = 0;
  virtual Result<ExecuteQueryStatus> Status(const Context& ctx, const ExecuteQueryOutput& out) = 0;
  // Cancels the statement on a fresh context of its own, bounded by
  // kCleanupTimeout, so that it still goes out when the caller's context
  // has ended.
  virtual Error Stop(const ExecuteQueryOutput& out) = 0;
  virtual Result<std::vector<std::string>> Regions(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Databases(const Context& ctx,
                                                     const Options& options) = 0;
  virtual Error CancelQuery(const Context& ctx, const Options& options,
                            const std::string& query_id) = 0;
};

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_API_H_
