// JSON form of query responses.
//
// DataResponse: {"error", "errorSource", "status", "frames"} in this order.
// "error" (the error's text) and "errorSource" appear only with an error;
// "status" is the response's status when it is from 100 to 599, else the
// status derived from the error (GuessErrorStatus) when there is one, else
// 200 when it is 0, else left out; "frames" (frame JSON with schema and
// data) only when there are frames — an empty list is not written, as
// there is no telling it apart from an absent one.
// QueryDataResponse: {"results":{refId: DataResponse, ...}} with refIds in
// ascending byte order.
//
// Thread-safety: writers only read the response; readers build new ones.
#ifndef VT_SDK_DATA_JSON_RESPONSE_JSON_H_
#define VT_SDK_DATA_JSON_RESPONSE_JSON_H_

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "sdk/data/json/response.h"

namespace vt::data {

// Appends the response's JSON to `out`; on error (a frame that cannot be
// encoded) `out` is left as it was.
Error AppendDataResponseJSON(std::string& out, const DataResponse& r);
Result<std::string> MarshalJSON(const DataResponse& r);
Result<std::string> MarshalJSON(const QueryDataResponse& r);

// Reads {"results":{...}}. Fails with "unexpected field: <key>" for any
// other key (at the top and inside a DataResponse), "already found results"
// for a second "results", and with the frame reader's errors.
Result<QueryDataResponse> UnmarshalQueryDataResponseJSON(std::string_view text);
// Reads one DataResponse object ("error", "errorSource", "status",
// "frames"); an error text becomes an error with that message.
Result<DataResponse> ReadDataResponseJSON(const JsonValue& v);

}  // namespace vt::data

#endif  // VT_SDK_DATA_JSON_RESPONSE_JSON_H_
