// The SQL query model parsed from a query's JSON, its result format, header
// forwarding into connection arguments, and option maps.
//
// Thread-safety: plain values and reentrant functions.
#ifndef VT_SQLSOURCE_SQLUTIL_QUERY_H_
#define VT_SQLSOURCE_SQLUTIL_QUERY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "sdk/backend/data.h"
#include "sdk/backend/headers.h"
#include "sdk/data/frame.h"
#include "sdk/data/timeseries.h"

namespace vt::sqlutil {

// The result format of a query.
enum class FormatQueryOption : uint32_t {
  kTimeSeries = 0,  // long series turned wide; visualisation "graph"
  kTable = 1,
  kLogs = 2,
  kTrace = 3,
  kMulti = 4,  // one frame per series
};

// Decodes the "format" member: a number 0..4 ("invalid format value: %d
// (max: %d)" above), else a string ("", "timeseries", "table", "logs",
// "traces", "multi" or the digits, case and surrounding blanks ignored;
// otherwise "invalid format value: %s"). Null or an invalid value leaves 0.
Result<FormatQueryOption> DecodeFormat(const JsonValue& v);

// The member name under which forwarded headers travel in connection
// arguments.
inline constexpr std::string_view kHeadersKey = "vantrel-http-headers";

struct Query {
  std::string RawSQL;
  FormatQueryOption Format = FormatQueryOption::kTimeSeries;
  // Raw JSON bytes of "connectionArgs" exactly as they stood in the query
  // (then after header injection); empty when absent.
  std::string ConnectionArgs;
  std::string RefID;
  std::chrono::nanoseconds Interval{0};
  backend::TimeRange TimeRange;
  int64_t MaxDataPoints = 0;
  std::optional<data::FillMissing> FillMissing;
  std::string Schema;
  std::string Table;
  std::string Column;
};

// Decodes `dq.JSON` into a Query and copies RefID, Interval, TimeRange and
// MaxDataPoints. Failure: a downstream error "error unmarshaling query JSON
// to the Query Model: <cause>" wrapping ErrQueryJSON and the cause.
Result<Query> GetQuery(const backend::DataQuery& dq);

// Reads members of a query's top-level JSON object that are not part of
// the SQL model (the asynchronous flow's "queryID" and "meta", say).
using ExtraMembers = std::function<void(const JsonValue& root)>;

// GetQuery, and from the same parse hands the top-level object to `extra`
// so that a caller never parses the query's JSON a second time. `extra` is
// called only when the model was decoded and the document is an object.
Result<Query> GetQuery(const backend::DataQuery& dq, const ExtraMembers& extra);

// A copy of `q` with RawSQL = sql.
Query WithSQL(const Query& q, std::string sql);

// A frame named by RefID, without fields, whose meta carries the query's
// current SQL text as executed query string.
std::shared_ptr<data::Frame> ErrorFrameFromQuery(const Query& q);

// Folds `headers` into q->ConnectionArgs under "vantrel-http-headers".
// Objects without that member text get it appended byte for byte; anything
// else is decoded, updated and re-encoded with members sorted. Never fails:
// problems are logged as "Failed to apply headers: %s" and leave the
// arguments unchanged.
void ApplyHeaders(Query* q, const backend::HeaderMap& headers);

// String-to-string options exchanged with drivers and schema routes.
using Options = std::map<std::string, std::string>;

// Empty (or null) input gives an empty map; otherwise a JSON object of
// string values, else "error reading query options: <cause>".
Result<Options> ParseOptions(std::string_view raw_json);
// The decoding step alone: a JSON object of string values (null: empty).
Result<Options> DecodeStringMap(std::string_view raw_json);

// The raw text of each member of the top-level object of `json`, in
// document order. REQUIRES: `json` is valid JSON (already parsed).
std::vector<std::string_view> RawMemberValues(std::string_view json);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_QUERY_H_
