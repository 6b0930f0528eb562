// The generic SQL layer: what a database driver delivers and what the
// framework asks of it.
//
// Design for speed. A driver hands over the values of the current row as
// `Cell`s: small tagged views (no heap, strings and bytes are borrowed from
// the driver's own buffers) written into a caller-owned span with one call
// per row (`Rows::Values`). The framework then converts each cell straight
// into a reused, typed scan destination (scan.h) and appends it to the
// frame's typed vector (frame_from_rows.h). No value is boxed per cell on
// that path; only the dynamic-discovery path keeps generic copies.
//
// Ownership and thread-safety:
//   * A `Connection` is a pool shared by every query task of an instance;
//     implementations must allow concurrent QueryContext/PingContext calls,
//     and a Close concurrent with them (later calls then fail).
//   * A `Rows` cursor belongs to the one task that obtained it and must be
//     closed by it; it is not safe for concurrent use.
#ifndef VT_SQLSOURCE_SQLUTIL_SQL_H_
#define VT_SQLSOURCE_SQLUTIL_SQL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "sdk/data/field_type.h"
#include "sdk/data/frame_meta.h"
#include "sqlsource/sqlutil/scan_type.h"

namespace vt::data {
class Vector;
}

namespace vt::sqlutil {

// "sql: no rows in result set": the no-rows condition of the database layer.
extern const Error kErrNoRows;
// "sql: database is closed".
extern const Error kErrConnDone;

// One value of the current row as the driver delivers it. String and bytes
// cells borrow their text; the view stays valid until the next call to
// Next, NextResultSet or Close of the cursor that produced it.
struct Cell {
  enum class Kind : uint8_t { kNull, kInt64, kFloat64, kBool, kString, kBytes, kTime };
  Kind kind = Kind::kNull;
  union {
    int64_t i;
    double d;
    bool b;
  };
  std::string_view s;  // kString, kBytes
  Time t;              // kTime

  Cell() : i(0) {}
  static Cell Null() { return Cell(); }
  static Cell Int(int64_t v) {
    Cell c;
    c.kind = Kind::kInt64;
    c.i = v;
    return c;
  }
  static Cell Float(double v) {
    Cell c;
    c.kind = Kind::kFloat64;
    c.d = v;
    return c;
  }
  static Cell Bool(bool v) {
    Cell c;
    c.kind = Kind::kBool;
    c.b = v;
    return c;
  }
  static Cell String(std::string_view v) {
    Cell c;
    c.kind = Kind::kString;
    c.s = v;
    return c;
  }
  static Cell Bytes(std::string_view v) {
    Cell c;
    c.kind = Kind::kBytes;
    c.s = v;
    return c;
  }
  static Cell Timestamp(Time v) {
    Cell c;
    c.kind = Kind::kTime;
    c.t = v;
    return c;
  }
};

// The delivered type's name as messages print it: "int64", "float64",
// "bool", "string", "[]uint8", "time.Time", "<nil>".
std::string_view CellTypeName(Cell::Kind k);

// An owned value: query arguments and the values the dynamic path keeps.
using OwnedValue = std::variant<std::monostate, int64_t, double, bool, std::string, Time>;

// A query argument: positional when `name` is empty, else named.
struct Arg {
  std::string name;
  OwnedValue value;
};
using Args = std::vector<Arg>;

// Description of one result column.
struct ColumnType {
  std::string name;
  // The engine's own type name ("INT4", "VARCHAR" ...); may be empty.
  std::string database_type_name;
  // Whether the column may hold NULL, when the driver knows.
  std::optional<bool> nullable;
  // The value type the driver delivers for the column, when it can tell.
  std::optional<ScanType> scan_type;
};

// Where a cursor that decodes straight into typed columns puts the values
// of the current result set (Rows::AppendRows): one column per result
// column, in order. The frame builder offers it; a cursor only writes.
class ColumnSink {
 public:
  struct Column {
    data::FieldType type;
    // The field's vector, of element type `type`, for values the cursor
    // appends itself: a value of exactly that element type (a null only
    // when `type` is nullable). Null when every value of the column must
    // go through AppendCell (the column has a conversion function, or its
    // scan type is not the field's).
    data::Vector* vector;
  };

  virtual ~ColumnSink() = default;
  virtual std::span<const Column> columns() const = 0;
  // Appends `cell` to column `i` as a row-by-row read would: scanned,
  // converted and checked by the general rules, with their errors. For
  // every value the cursor does not append itself.
  virtual Error AppendCell(size_t i, const Cell& cell) = 0;
};

// A cursor over the result of one query; may hold several result sets.
class Rows {
 public:
  virtual ~Rows() = default;

  // Column names of the current result set, in order.
  virtual Result<std::vector<std::string>> Columns() = 0;
  // Column descriptions of the current result set, in order.
  virtual Result<std::vector<ColumnType>> ColumnTypes() = 0;
  // Advances to the next row of the current result set; false at its end
  // or on an error (then reported by Err).
  virtual bool Next() = 0;
  // Writes the current row's values, one cell per column.
  // REQUIRES: the last Next returned true; cells.size() == column count.
  virtual Error Values(std::span<Cell> cells) = 0;
  // Advances to the next result set; false when there is none.
  virtual bool NextResultSet() = 0;
  // The error that ended iteration, if any.
  virtual Error Err() = 0;
  // Releases the cursor; safe to call more than once.
  virtual Error Close() = 0;
  // How many rows the cursor expects to deliver in all, when the database
  // tells it up front; -1 when unknown. A hint for reserving room once,
  // never a promise: the rows delivered decide.
  virtual int64_t ExpectedRows() { return -1; }
  // Notices about the values delivered (say, a value the driver could not
  // represent and clamped), added to the frame once the rows are read;
  // none by default.
  virtual std::vector<data::Notice> Notices() { return {}; }

  // The columnar path, for cursors that can decode into typed arrays with
  // no cell per value. Appends at most `max_rows` (> 0) rows of the current
  // result set into `sink`, which has one column per result column, and
  // returns how many: 0 once the result set has no more rows, or when an
  // error of the cursor ended them (reported by Err, as after Next). An
  // error returned is one of the sink's (or a column count that no longer
  // fits), as Values and the scan would give it. A row that fails leaves
  // the columns of unequal length; the caller then drops them.
  // kNoColumnarPath (nothing read): the cursor reads row by row only.
  static constexpr int64_t kNoColumnarPath = -1;
  virtual Result<int64_t> AppendRows(ColumnSink& sink, int64_t max_rows) {
    (void)sink;
    (void)max_rows;
    return kNoColumnarPath;
  }
};

// A database connection pool.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Error Close() = 0;
  virtual Error Ping() = 0;
  virtual Error PingContext(const Context& ctx) = 0;
  // Runs `sql` with `args`. Cancelling `ctx` aborts the statement and the
  // cursor's iteration (Err then reports the cancellation).
  virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                     const Args& args) = 0;
};

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_SQL_H_
