// Reading a row cursor into one frame.
//
// The static path chooses a rule per column (MakeScanRow), keeps one scan
// destination per column for the whole result and appends each converted
// value to its field: straight into the typed vector when the rule has no
// conversion function, boxed through the function otherwise. Rows of every
// result set go into the same frame. The dynamic path (a rule with Dynamic
// set) keeps all rows in memory and picks field types from the values.
//
// Thread-safety: reentrant; the cursor and converters are used by the
// calling thread only.
#ifndef VT_SQLSOURCE_SQLUTIL_FRAME_FROM_ROWS_H_
#define VT_SQLSOURCE_SQLUTIL_FRAME_FROM_ROWS_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "sdk/data/frame.h"
#include "sqlsource/sqlutil/converter.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::sqlutil {

// "Results have been limited to %v because the SQL row limit was reached".
inline constexpr std::string_view kRowLimitNotice =
    "Results have been limited to %v because the SQL row limit was reached";

// Reads at most `row_limit` rows (negative: no limit). When the count
// reaches the limit a warning notice is added and reading stops; the
// cursor's own notices (Rows::Notices) follow it. A cursor error after the
// rows read is returned as a downstream error.
Result<std::shared_ptr<data::Frame>> FrameFromRows(Rows& rows, int64_t row_limit,
                                                   const std::vector<Converter>& converters);
// As FrameFromRows, reserving `capacity_hint` values per field first when
// it is above 0.
Result<std::shared_ptr<data::Frame>> FrameFromRowsWithCapacity(
    Rows& rows, int64_t row_limit, int64_t capacity_hint, const std::vector<Converter>& converters);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_FRAME_FROM_ROWS_H_
