// Decoded cells shown as text, for tests that compare them.
//
// Thread-safety: pure functions.
#ifndef VT_REDSHIFT_TESTING_CELLS_H_
#define VT_REDSHIFT_TESTING_CELLS_H_

#include <string>

#include "core/format.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::redshift::testing {

// "null", "int 5", "float -0", "bool true", "string \"a\"", "bytes ...",
// "time <RFC 3339>".
inline std::string ShowCell(const sqlutil::Cell& c) {
  using Kind = sqlutil::Cell::Kind;
  switch (c.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kInt64:
      return Sprintf("int %d", c.i);
    case Kind::kFloat64:
      return "float " + FormatFloatG(c.d);
    case Kind::kBool:
      return c.b ? "bool true" : "bool false";
    case Kind::kString:
      return Sprintf("string %q", c.s);
    case Kind::kBytes:
      return Sprintf("bytes %q", c.s);
    case Kind::kTime:
      return "time " + FormatRFC3339Nano(c.t);
  }
  return "?";
}

}  // namespace vt::redshift::testing

#endif  // VT_REDSHIFT_TESTING_CELLS_H_
