// Scan types: the value type the database layer delivers for a column, and
// the form of the destination a column is scanned into.
//
// A ScanType is a kind (int64, string, time ...) and a form:
//   * kPlain: the value itself; scanning NULL into it is an error;
//   * kPointer: a reference to the value, which may be null (the "may be
//     null" form every kind has);
//   * kNullAware: a wrapper holding a value and a validity flag. Only the
//     kinds listed by HasNullAware() have one.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_SQLSOURCE_SQLUTIL_SCAN_TYPE_H_
#define VT_SQLSOURCE_SQLUTIL_SCAN_TYPE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "sdk/data/field_type.h"

namespace vt::sqlutil {

enum class ScanKind : uint8_t {
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kInt,  // platform width (64-bit here)
  kUint8,
  kUint16,
  kUint32,
  kUint64,
  kUint,  // platform width (64-bit here)
  kFloat32,
  kFloat64,
  kString,
  kBool,
  kTime,
  kBytes,    // a byte string
  kRawJSON,  // raw JSON text
  kAny,      // whatever the database layer delivers
};

enum class ScanForm : uint8_t { kPlain, kPointer, kNullAware };

struct ScanType {
  ScanKind kind = ScanKind::kAny;
  ScanForm form = ScanForm::kPlain;

  static constexpr ScanType Plain(ScanKind k) { return {k, ScanForm::kPlain}; }
  static constexpr ScanType Pointer(ScanKind k) { return {k, ScanForm::kPointer}; }
  // REQUIRES: HasNullAware(k).
  static constexpr ScanType NullAware(ScanKind k) { return {k, ScanForm::kNullAware}; }

  // Whether a NULL may be scanned into this destination.
  bool AcceptsNull() const { return form != ScanForm::kPlain || kind == ScanKind::kAny; }
  friend bool operator==(const ScanType&, const ScanType&) = default;
};

// The kinds with a null-aware wrapper: string, float64, int64, int32,
// int16, uint8 (byte), bool and time.
bool HasNullAware(ScanKind k);

// The type's name as messages print it: "int64", "*float32", "[]uint8",
// "interface {}", "sql.NullInt64", "sql.NullByte" ...
std::string ScanTypeName(ScanType t);
// The element type's name as messages print it ("int16", "time.Time" ...).
const char* ScanKindName(ScanKind k);

// The frame field type holding values of this scan type: the plain field
// type for kPlain, the nullable one for kPointer and kNullAware (a
// null-aware byte gives nullable string). std::nullopt for kinds without a
// list type in the frame model (byte strings, any).
std::optional<data::FieldType> FieldTypeForScanType(ScanType t);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_SCAN_TYPE_H_
