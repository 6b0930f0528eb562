// Scanning: converting the cells a driver delivers into typed destinations.
//
// A `ScanValue` is one reusable destination of a given ScanType. The
// framework keeps one per column for a whole result and scans every row
// into the same set, so a string destination keeps its capacity and a
// number costs no allocation at all.
//
// Conversion rules (`ConvertAssign`):
//   * a value of the destination's own kind is copied; bytes and text
//     convert into each other by copying;
//   * NULL into a pointer or null-aware destination makes it null; into a
//     plain destination it fails with "converting NULL to %s is unsupported";
//   * a timestamp into text (or bytes) becomes RFC 3339 with the fraction
//     only when not zero, trailing zeros dropped;
//   * a number, boolean or text into an integer or floating-point
//     destination goes through its text form (integers base 10, floats in
//     the shortest form that reads back exactly, booleans true/false) parsed
//     for the destination's width; failures read
//     "cannot convert <T> value <quoted text> to <kind>: <cause>" with the
//     cause "not a number", "not a whole number" or "out of range";
//   * a number or boolean into text gives the same text form.
// `ScanCurrentRow` reports a failing column as
// "sql: Scan error on column index %d, name %q: %w".
//
// Thread-safety: a ScanValue belongs to one thread.
#ifndef VT_SQLSOURCE_SQLUTIL_SCAN_H_
#define VT_SQLSOURCE_SQLUTIL_SCAN_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "sdk/data/value.h"
#include "sqlsource/sqlutil/scan_type.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::sqlutil {

struct ScanValue {
  ScanValue() = default;
  explicit ScanValue(ScanType t) : type(t) {}

  ScanType type;
  // False when the scanned value was NULL (pointer, null-aware and any
  // destinations only).
  bool valid = false;
  // Storage by kind: signed integers in i, unsigned in u, both float widths
  // in d (a float32 destination holds a value exactly representable as
  // float), bool in b, time in t, string/bytes/raw JSON in s, any in any.
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Time t;
  std::string s;
  OwnedValue any;
  bool any_is_bytes = false;  // `any` holds a byte string (as std::string)
};

// Scans `cell` into `dest` (whose type is fixed). Returns the cause of a
// failure, without the column wrapper.
Error ConvertAssign(const Cell& cell, ScanValue& dest);

// Reads the current row of `rows` into `cells` and scans each into the
// destination of the same index. REQUIRES: cells, dests and names of equal
// size (the column count).
Error ScanCurrentRow(Rows& rows, std::span<Cell> cells, std::span<ScanValue> dests,
                     const std::vector<std::string>& names);

// The one-character string whose character code is `b`, UTF-8 encoded (so
// codes from 0x80 take two bytes and the text stays valid UTF-8).
std::string ByteCharacter(uint8_t b);

// The scanned value boxed as the frame value of its scan type's field type
// (pointer and null-aware forms give optionals). Byte strings and any
// values without a field type box as their text (a nullable string).
data::Value BoxScanValue(const ScanValue& v);

// The type name and default text of an owned value, as messages print them.
std::string_view OwnedValueTypeName(const OwnedValue& v, bool is_bytes);
std::string OwnedValueText(const OwnedValue& v);

}  // namespace vt::sqlutil

#endif  // VT_SQLSOURCE_SQLUTIL_SCAN_H_
