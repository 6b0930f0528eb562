// How Redshift values travel in the Data API: PostgreSQL type OIDs mapped to
// the type names Redshift reports, and text cells rendered as the `Field`
// union members the Data API uses for each type (see README.md).
//
// Thread-safety: free functions without shared state.
#ifndef VT_TOOLS_EMULATOR_CELLS_H_
#define VT_TOOLS_EMULATOR_CELLS_H_

#include <libpq-fe.h>

#include <string>
#include <string_view>

namespace vt::emulator {

// Which `Field` member carries a type's values.
enum class CellKind { kLong, kDouble, kBool, kString };

// A column as `ColumnMetadata` describes it.
struct ColumnInfo {
  std::string name;
  std::string type_name;
  std::string schema_name;
  std::string table_name;
  std::string column_default;  // empty: not sent
  int nullable = 1;            // 0 no nulls, 1 nullable, 2 unknown
  int precision = 0;
  int scale = 0;
  int length = 0;
  bool is_signed = false;
  bool is_case_sensitive = false;
  CellKind kind = CellKind::kString;
};

// The Redshift type name for a PostgreSQL type OID; empty when the OID is
// not one of the built-in types the emulator maps (the caller then uses the
// PostgreSQL type name as it stands).
std::string_view RedshiftTypeName(Oid oid);
// Fills type name, kind, precision, scale, length and the sign and case flags
// from a type OID and its type modifier. `pg_type_name` names OIDs that
// `RedshiftTypeName` does not know.
void DescribeType(Oid oid, int typmod, std::string_view pg_type_name, ColumnInfo* col);

// Appends one `Field` object for a text cell: {"isNull":true},
// {"longValue":n}, {"doubleValue":x}, {"booleanValue":b} or {"stringValue":s};
// a non-finite double is {"doubleValue":"NaN"} ("Infinity", "-Infinity").
void AppendField(std::string& out, CellKind kind, std::string_view text, bool is_null);
// Appends one `ColumnMetadata` object.
void AppendColumnMetadata(std::string& out, const ColumnInfo& col);

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_CELLS_H_
