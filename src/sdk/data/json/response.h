// The answer to a query request: one DataResponse per query, keyed by the
// query's RefID.
//
// Plain records: one producer fills them, then they are encoded. A
// QueryDataResponse is not synchronised; producers that answer queries
// concurrently guard it themselves.
#ifndef VT_SDK_DATA_JSON_RESPONSE_H_
#define VT_SDK_DATA_JSON_RESPONSE_H_

#include <map>
#include <string>

#include "core/error.h"
#include "sdk/data/frame.h"

namespace vt::data {

// The answer to one query: its frames, or its failure with an HTTP-like
// status and who is to blame.
struct DataResponse {
  data::Frames Frames;
  vt::Error Error;
  // HTTP-like; valid from 100 to 599. 0 means "not set": encoders write
  // 200 when there is no error and derive a status from the error when
  // there is one.
  int Status = 0;
  // "plugin", "downstream" or empty.
  std::string ErrorSource;
};

struct QueryDataResponse {
  // By RefID, in ascending byte order (the order of every encoding).
  std::map<std::string, DataResponse> Responses;
};

}  // namespace vt::data

#endif  // VT_SDK_DATA_JSON_RESPONSE_H_
