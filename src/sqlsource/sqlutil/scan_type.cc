/*
 * Maps a scan type to the name that messages print and to the frame field type that holds its
 * values. Both mappings combine a switch over the kind with a step for the form: a star prefix or
 * wrapper name for the text, a nullable variant for the field type. The functions keep no state,
 * so they can be called in any order and from any thread.
 */
#include "sqlsource/sqlutil/scan_type.h"

namespace vt::sqlutil {

namespace {

// Returns null for a kind without a wrapper. HasNullAware and ScanTypeName both rely on that, so a
// case added here changes both.
const char* NullAwareName(ScanKind k) {
  switch (k) {
    case ScanKind::kString:
      return "sql.NullString";
    case ScanKind::kFloat64:
      return "sql.NullFloat64";
    case ScanKind::kInt64:
      return "sql.NullInt64";
    case ScanKind::kInt32:
      return "sql.NullInt32";
    case ScanKind::kInt16:
      return "sql.NullInt16";
    case ScanKind::kUint8:
      return "sql.NullByte";
    case ScanKind::kBool:
      return "sql.NullBool";
    case ScanKind::kTime:
      return "sql.NullTime";
    default:
      return nullptr;
  }
}

}  // namespace

bool HasNullAware(ScanKind k) { return NullAwareName(k) != nullptr; }

const char* ScanKindName(ScanKind k) {
  switch (k) {
    case ScanKind::kInt8:
      return "int8";
    case ScanKind::kInt16:
      return "int16";
    case ScanKind::kInt32:
      return "int32";
    case ScanKind::kInt64:
      return "int64";
    case ScanKind::kInt:
      return "int";
    case ScanKind::kUint8:
      return "uint8";
    case ScanKind::kUint16:
      return "uint16";
    case ScanKind::kUint32:
      return "uint32";
    case ScanKind::kUint64:
      return "uint64";
    case ScanKind::kUint:
      return "uint";
    case ScanKind::kFloat32:
      return "float32";
    case ScanKind::kFloat64:
      return "float64";
    case ScanKind::kString:
      return "string";
    case ScanKind::kBool:
      return "bool";
    case ScanKind::kTime:
      return "time.Time";
    case ScanKind::kBytes:
      return "[]uint8";
    case ScanKind::kRawJSON:
      return "json.RawMessage";
    case ScanKind::kAny:
      return "interface {}";
  }
  // Reached only by a value outside the enumeration, because the switch lists every kind. Leaving
  // out a default label lets the compiler warn when a new kind is not handled.
  return "invalid";
}

std::string ScanTypeName(ScanType t) {
  switch (t.form) {
    case ScanForm::kPlain:
      return ScanKindName(t.kind);
    case ScanForm::kPointer:
      return std::string("*") + ScanKindName(t.kind);
    case ScanForm::kNullAware: {
      const char* n = NullAwareName(t.kind);
      // A kind without a wrapper still gives readable text: NullAware(kUint16) prints as "invalid
      // null-aware uint16".
      return n ? n : std::string("invalid null-aware ") + ScanKindName(t.kind);
    }
  }
  return "invalid";
}

std::optional<data::FieldType> FieldTypeForScanType(ScanType t) {
  using data::FieldType;
  // Must come before the switch, which would turn a null-aware byte into a nullable uint8.
  // Pointer(kUint8) does not match here and does become nullable uint8.
  if (t.form == ScanForm::kNullAware && t.kind == ScanKind::kUint8)
    return FieldType::kNullableString;
  FieldType plain;
  switch (t.kind) {
    case ScanKind::kInt8:
      plain = FieldType::kInt8;
      break;
    case ScanKind::kInt16:
      plain = FieldType::kInt16;
      break;
    case ScanKind::kInt32:
      plain = FieldType::kInt32;
      break;
    case ScanKind::kInt64:
    // The platform-width kinds share the 64-bit field types, so a column's field type alone does
    // not tell kInt from kInt64.
    case ScanKind::kInt:
      plain = FieldType::kInt64;
      break;
    case ScanKind::kUint8:
      plain = FieldType::kUint8;
      break;
    case ScanKind::kUint16:
      plain = FieldType::kUint16;
      break;
    case ScanKind::kUint32:
      plain = FieldType::kUint32;
      break;
    case ScanKind::kUint64:
    case ScanKind::kUint:
      plain = FieldType::kUint64;
      break;
    case ScanKind::kFloat32:
      plain = FieldType::kFloat32;
      break;
    case ScanKind::kFloat64:
      plain = FieldType::kFloat64;
      break;
    case ScanKind::kString:
      plain = FieldType::kString;
      break;
    case ScanKind::kBool:
      plain = FieldType::kBool;
      break;
    case ScanKind::kTime:
      plain = FieldType::kTime;
      break;
    case ScanKind::kRawJSON:
      plain = FieldType::kJSON;
      break;
    // kBytes and kAny end here whatever their form.
    default:
      return std::nullopt;
  }
  return t.form == ScanForm::kPlain ? plain : data::NullableType(plain);
}

}  // namespace vt::sqlutil
