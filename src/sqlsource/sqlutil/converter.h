// Converter rules: how a result column becomes a typed frame field.
//
// A driver may supply rules; the first rule that matches a column (by
// column name, database type name, type-name regex or predicate, in that
// order of tests) decides the column's scan type and field type. Columns no
// rule claims get a default rule from their scan type and nullability.
//
// Conversion functions. A FrameConverter with neither function set takes
// the scanned value as it stands: the frame builder appends it straight to
// the typed vector without boxing (every default rule works this way, which
// is what keeps the hot path free of per-cell allocations). A function
// gets the scan destination and returns a boxed frame value of the field
// type (an optional element, or the empty box for null, for nullable
// types).
//
// Thread-safety: rules are immutable after construction and shared by all
// queries of an instance; their functions must be reentrant.
#ifndef VT_SQLSOURCE_SQLUTIL_CONVERTER_H_
#define VT_SQLSOURCE_SQLUTIL_CONVERTER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "sdk/data/field_type.h"
#include "sdk/data/frame.h"
#include "sdk/data/value.h"
#include "sqlsource/sqlutil/scan.h"
#include "sqlsource/sqlutil/scan_type.h"
#include "sqlsource/sqlutil/sql.h"

namespace re2 {
class RE2;
}

namespace vt::sqlutil {

using ConverterFunc = std::function<Result<data::Value>(const ScanValue& in)>;
using ConvertWithColumnFunc =
    std::function<Result<data::Value>(const ScanValue& in, const ColumnType& column)>;

struct FrameConverter {
  data::FieldType FieldType = data::FieldType::kNullableString;
  sqlutil::ConverterFunc ConverterFunc;
  // Used instead of ConverterFunc when set.
  ConvertWithColumnFunc ConvertWithColumn;
};

struct Converter {
  std::string Name;  // for diagnostics
  // The scan type to read the column as; the column's own when absent.
  std::optional<ScanType> InputScanType;
  std::string InputTypeName;  // matches the database type name exactly
  std::shared_ptr<const re2::RE2> InputTypeRegex;
  std::string InputColumnName;  // matches the column name (when not empty)
  std::function<bool(std::string_view type_name)> InputTypeMatcher;
  sqlutil::FrameConverter FrameConverter;
  // The column the rule was chosen for (set by MakeScanRow).
  ColumnType column_type;
  // Asks for field types discovered from the values read.
  bool Dynamic = false;
};

// Whether `c` claims the column named `name` with database type `type_name`.
bool Matches(const Converter& c, std::string_view name, std::string_view type_name);

struct ScanRow {
  std::vector<std::string> Columns;
  std::vector<ScanType> Types;
};

struct RowConverter {
  sqlutil::ScanRow Row;
  std::vector<Converter> Converters;  // one per column
};

// Chooses a rule per column. Fails with the downstream error "duplicate
// column names are not allowed, found identical name \"%v\" at column
// indices %v and %v", or ErrColumnTypeNotSupported for a column without a
// rule and without a known scan type.
Result<RowConverter> MakeScanRow(const std::vector<ColumnType>& types,
                                 const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters);

// The default rule for a column:
//   * kinds without a frame list type (bytes, any): "[%s] String converter",
//     read as a null-aware string into a nullable string field;
//   * a nullable column whose scan type has a nullable entry: that entry
//     ("NULLABLE int64 converter" ...);
//   * a nullable column with a plain scan type of any other kind (int8,
//     int16, float32, unsigned ...): read through the reference form into
//     the nullable field of the same width ("NULLABLE %s converter"), so
//     that a NULL does not fail the query;
//   * otherwise "Default converter for %s" (the column name), read as the
//     scan type into its own field type.
Converter NewDefaultConverter(std::string_view name, bool nullable, ScanType scan_type);

// The nullable rule for a scan type, if the table has one.
std::optional<Converter> NullableConverterFor(ScanType scan_type);

// A function that boxes the scanned value as it stands (references become
// optionals).
ConverterFunc DefaultConverterFunc(ScanType scan_type);

// A frame with one empty field per converter, typed by the converter and
// named by the column.
std::shared_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns,
                                      const std::vector<Converter>& converters);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_CONVERTER_H_
