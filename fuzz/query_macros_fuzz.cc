// Feeds arbitrary bytes as the JSON of a query to the SQL query model and
// its macro interpolation, with a time range and interval drawn from the
// same bytes. Both must fail with an error or succeed; nothing else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "sqlsource/sqlutil/macros.h"
#include "sqlsource/sqlutil/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::backend::DataQuery dq;
  dq.RefID = "A";
  // The first 24 bytes, when there are that many, choose the time range
  // and the interval; the rest is the query JSON.
  if (size >= 24) {
    int64_t from, to, interval;
    std::memcpy(&from, data, 8);
    std::memcpy(&to, data + 8, 8);
    std::memcpy(&interval, data + 16, 8);
    dq.TimeRange.From = vt::Time::FromUnixNanos(from);
    dq.TimeRange.To = vt::Time::FromUnixNanos(to);
    dq.Interval = std::chrono::milliseconds(interval);
    data += 24;
    size -= 24;
  }
  dq.JSON = std::string(reinterpret_cast<const char*>(data), size);
  auto query = vt::sqlutil::GetQuery(dq);
  if (!query.ok()) return 0;
  auto [sql, err] = vt::sqlutil::Interpolate(*query, vt::sqlutil::DefaultMacros());
  (void)sql;
  (void)err;
  return 0;
}
