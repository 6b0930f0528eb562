/*
 * Picks a conversion rule for each result column and builds the empty frame those rules describe.
 * MakeScanRow tries the supplied rules through Matches, falls back to NewDefaultConverter, and
 * returns names, scan types and rules as parallel lists. NewFrame then turns the rules into
 * fields, and NullableConverterFor holds the table that the default rule consults for nullable
 * columns.
 */
#include "sqlsource/sqlutil/converter.h"

#include <re2/re2.h>

#include "core/error_source.h"
#include "core/format.h"
#include "sdk/data/field.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlutil {

bool Matches(const Converter& c, std::string_view name, std::string_view type_name) {
  if (!c.InputColumnName.empty() && c.InputColumnName == name) return true;
  if (c.InputTypeName == type_name) return true;
  // The regex may match anywhere in the type name, so "INT" also claims "BIGINT"; a rule meant for
  // whole names needs its own anchors.
  if (c.InputTypeRegex && RE2::PartialMatch(type_name, *c.InputTypeRegex)) return true;
  if (c.InputTypeMatcher && c.InputTypeMatcher(type_name)) return true;
  return false;
}

Result<RowConverter> MakeScanRow(const std::vector<ColumnType>& types,
                                 const std::vector<std::string>& names,
                                 const std::vector<Converter>& converters) {
  for (size_t i = 0; i < names.size(); ++i) {
    // Each name is compared with those before it, so the columns a, b, a are reported with indices
    // 0 and 2. The comparison is exact, so names that differ in case pass.
    for (size_t j = 0; j < i; ++j) {
      if (names[i] == names[j]) {
        return DownstreamError(
            Errorf("duplicate column names are not allowed, found identical name \"%v\" at column "
                   "indices %v and %v",
                   names[i], j, i));
      }
    }
  }
  RowConverter rc;
  const size_t n = types.size();
  rc.Row.Columns.reserve(n);
  rc.Row.Types.reserve(n);
  rc.Converters.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const ColumnType& col = types[i];
    const std::string& name = i < names.size() ? names[i] : col.name;
    const Converter* chosen = nullptr;
    for (const Converter& c : converters) {
      if (Matches(c, name, col.database_type_name)) {
        chosen = &c;
        break;
      }
    }
    Converter conv;
    ScanType st;
    if (chosen != nullptr) {
      // The supplied rules are shared between queries, so the column is recorded in a copy.
      conv = *chosen;
      conv.column_type = col;
      if (conv.InputScanType) {
        st = *conv.InputScanType;
      } else if (col.scan_type) {
        st = *col.scan_type;
      } else {
        return ErrColumnTypeNotSupported(col.database_type_name, name);
      }
    } else {
      if (!col.scan_type) return ErrColumnTypeNotSupported(col.database_type_name, name);
      // A driver that does not report nullability is taken to allow NULL, so that a NULL still
      // finds a place in the field.
      conv = NewDefaultConverter(name, col.nullable.value_or(true), *col.scan_type);
      conv.column_type = col;
      // Every path of NewDefaultConverter sets InputScanType, which this dereference needs. It can
      // differ from the column's own scan type: a nullable int8 column is read through a pointer.
      st = *conv.InputScanType;
    }
    rc.Row.Columns.push_back(name);
    rc.Row.Types.push_back(st);
    rc.Converters.push_back(std::move(conv));
  }
  return rc;
}

std::optional<Converter> NullableConverterFor(ScanType t) {
  using data::FieldType;
  struct Entry {
    ScanKind kind;
    bool plain_key;  // the plain scan type is a key too
    const char* name;
    const char* type_name;
    FieldType field_type;
  };
  // These rules have no conversion function, so each field type must equal what
  // FieldTypeForScanType gives for the null-aware form of the kind. Otherwise frame building
  // rejects the column.
  static const Entry kTable[] = {
      {ScanKind::kFloat64, true, "NULLABLE decimal converter", "DOUBLE",
       FieldType::kNullableFloat64},
      {ScanKind::kInt64, true, "NULLABLE int64 converter", "INTEGER", FieldType::kNullableInt64},
      {ScanKind::kInt32, true, "NULLABLE int32 converter", "INTEGER", FieldType::kNullableInt32},
      {ScanKind::kInt16, false, "NULLABLE int16 converter", "INTEGER", FieldType::kNullableInt16},
      {ScanKind::kString, true, "nullable string converter", "STRING", FieldType::kNullableString},
      {ScanKind::kTime, true, "NULLABLE time.Time converter", "TIMESTAMP",
       FieldType::kNullableTime},
      {ScanKind::kBool, true, "nullable bool converter", "BOOLEAN", FieldType::kNullableBool},
      {ScanKind::kUint8, false, "nullable byte converter", "BYTE", FieldType::kNullableString},
  };
  if (t.form == ScanForm::kPointer) return std::nullopt;
  for (const Entry& e : kTable) {
    if (e.kind != t.kind) continue;
    // A plain int16 stops here, and NewDefaultConverter then reads it through the pointer form; a
    // null-aware int16 takes the entry.
    if (t.form == ScanForm::kPlain && !e.plain_key) return std::nullopt;
    Converter c;
    c.Name = e.name;
    c.InputScanType = ScanType::NullAware(e.kind);
    c.InputTypeName = e.type_name;
    c.FrameConverter.FieldType = e.field_type;
    return c;
  }
  return std::nullopt;
}

Converter NewDefaultConverter(std::string_view name, bool nullable, ScanType scan_type) {
  std::optional<data::FieldType> ft = FieldTypeForScanType(scan_type);
  if (scan_type.form != ScanForm::kNullAware && !ft) {
    Converter c;
    c.Name = Sprintf("[%s] String converter", ScanTypeName(scan_type));
    c.InputScanType = ScanType::NullAware(ScanKind::kString);
    c.FrameConverter.FieldType = data::FieldType::kNullableString;
    return c;
  }
  if (nullable) {
    if (auto c = NullableConverterFor(scan_type)) return *c;
    if (scan_type.form == ScanForm::kPlain) {
      // A plain scan type cannot take a NULL; read the column through its
      // reference form instead so that NULLs become null values.
      Converter c;
      c.Name = Sprintf("NULLABLE %s converter", ScanTypeName(scan_type));
      c.InputScanType = ScanType::Pointer(scan_type.kind);
      // The field type is present here, because a plain scan type without one has already returned
      // the string rule above.
      c.FrameConverter.FieldType = data::NullableType(*ft);
      return c;
    }
  }
  Converter c;
  c.Name = Sprintf("Default converter for %s", name);
  c.InputScanType = scan_type;
  // Only a null-aware scan type can arrive here without a known field type.
  c.FrameConverter.FieldType = ft ? *ft : data::FieldType::kNullableString;
  return c;
}

ConverterFunc DefaultConverterFunc(ScanType) {
  return [](const ScanValue& in) -> Result<data::Value> { return BoxScanValue(in); };
}

std::shared_ptr<data::Frame> NewFrame(const std::vector<std::string>& columns,
                                      const std::vector<Converter>& converters) {
  auto frame = std::make_shared<data::Frame>();
  frame->fields.reserve(converters.size());
  for (size_t i = 0; i < converters.size(); ++i) {
    data::Field f = data::NewFieldFromFieldType(converters[i].FrameConverter.FieldType, 0);
    // Columns without a matching name still get a field, with an empty name.
    f.name = i < columns.size() ? columns[i] : std::string();
    frame->AddField(std::move(f));
  }
  return frame;
}

}  // namespace vt::sqlutil
