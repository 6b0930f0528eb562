// Queries: request model, responses and handlers.
//
// Requests are created per call and owned by the call. Frames in responses
// may be shared (by the callers of one statement, or with a cache) and are
// read-only once answered: the serving layer encodes a frame whose RefID is
// empty with its response key and never changes it. Handler
// implementations must be safe for concurrent calls.
#ifndef VT_SDK_BACKEND_DATA_H_
#define VT_SDK_BACKEND_DATA_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/data/frame.h"
#include "sdk/data/json/response.h"

namespace vt::backend {

// How frames are encoded in data responses.
enum class DataFrameFormat : int { kArrow = 0, kJSON = 1 };

struct TimeRange {
  Time From;
  Time To;
  // Saturates rather than wrapping when the ends are far apart (a range
  // from the year 1000 to 9999 spans more than int64 nanoseconds).
  std::chrono::nanoseconds Duration() const {
    int64_t d;
    if (__builtin_sub_overflow(To.unix_nanos, From.unix_nanos, &d)) {
      d = To.unix_nanos > From.unix_nanos ? INT64_MAX : INT64_MIN;
    }
    return std::chrono::nanoseconds(d);
  }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  std::chrono::milliseconds Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;  // the raw query model
};

struct QueryDataRequest : HTTPHeaderAccessors<QueryDataRequest> {
  backend::PluginContext PluginContext;
  StringMap Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

struct QueryChunkedDataRequest : HTTPHeaderAccessors<QueryChunkedDataRequest> {
  backend::PluginContext PluginContext;
  StringMap Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

// The answer to one query and to a request: the records the frame
// encodings read and write.
using DataResponse = data::DataResponse;
using QueryDataResponse = data::QueryDataResponse;
inline std::shared_ptr<QueryDataResponse> NewQueryDataResponse() {
  return std::make_shared<QueryDataResponse>();
}

// A handler returns a response or an error. A null response with no error
// is a fault of the handler that the serving layer reports.
class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<std::shared_ptr<QueryDataResponse>> QueryData(const Context& ctx,
                                                               const QueryDataRequest& req) = 0;
};

// Streams the answer of a chunked query: frames (or parts of frames) and
// per-query errors, each becoming one message of the call's stream.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  // Sends one frame of query `ref_id` with status 200; `frame_id` names the
  // frame (frames sent in several parts share it; in JSON format only the
  // first part carries the schema). The frame is encoded with `ref_id` as
  // its RefID and not changed.
  // Fails for an empty `ref_id` or `frame_id`, a frame that cannot be
  // encoded, a cancelled `ctx` or a closed stream.
  virtual Error WriteFrame(const Context& ctx, std::string_view ref_id, std::string_view frame_id,
                           const data::Frame& frame) = 0;
  // Sends the failure of query `ref_id`; an invalid `status` is derived
  // from `err`.
  virtual Error WriteError(const Context& ctx, std::string_view ref_id, int status,
                           const vt::Error& err, std::string_view error_source) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual Error QueryChunkedData(const Context& ctx, const QueryChunkedDataRequest& req,
                                 ChunkedDataWriter& writer) = 0;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_DATA_H_
