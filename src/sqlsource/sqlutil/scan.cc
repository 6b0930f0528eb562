/*
 * Converts the cells of a database row into typed scan destinations and turns those into frame
 * values. ScanCurrentRow fetches the row and calls ConvertAssign for each destination, which picks
 * a conversion by destination kind, and BoxScanValue later reads the result back. The two must
 * agree on the field used for each kind: signed integers in i, unsigned in u, both float widths in
 * d, and text, bytes and raw JSON in s. A null is carried by the valid flag, or by an empty
 * variant for kAny.
 */
#include "sqlsource/sqlutil/scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/format.h"

namespace vt::sqlutil {

const Error kErrNoRows = Sentinel("sql: no rows in result set");
const Error kErrConnDone = Sentinel("sql: database is closed");

// The names follow Go's spelling of types, which is why bytes appear as []uint8. ConversionError
// puts them in its messages.
std::string_view CellTypeName(Cell::Kind k) {
  switch (k) {
    case Cell::Kind::kNull:
      return "<nil>";
    case Cell::Kind::kInt64:
      return "int64";
    case Cell::Kind::kFloat64:
      return "float64";
    case Cell::Kind::kBool:
      return "bool";
    case Cell::Kind::kString:
      return "string";
    case Cell::Kind::kBytes:
      return "[]uint8";
    case Cell::Kind::kTime:
      return "time.Time";
  }
  return "<nil>";
}

namespace {

// The text form of a non-null cell, written into `buf` when it has to be
// built; the returned view points into the cell or into `buf`.
std::string_view CellText(const Cell& c, std::string& buf) {
  switch (c.kind) {
    case Cell::Kind::kString:
    case Cell::Kind::kBytes:
      return c.s;
    case Cell::Kind::kInt64: {
      // The longest int64 text, -9223372036854775808, has 20 characters, and to_chars adds no
      // terminator, so 24 is enough.
      char tmp[24];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, c.i);
      buf.assign(tmp, r.ptr);
      return buf;
    }
    case Cell::Kind::kFloat64:
      buf = FormatFloatG(c.d, 64);
      return buf;
    case Cell::Kind::kBool:
      return c.b ? "true" : "false";
    case Cell::Kind::kTime:
      buf = FormatRFC3339Nano(c.t);
      return buf;
    case Cell::Kind::kNull:
      return {};
  }
  return {};
}

bool IsSignedKind(ScanKind k) {
  return k == ScanKind::kInt8 || k == ScanKind::kInt16 || k == ScanKind::kInt32 ||
         k == ScanKind::kInt64 || k == ScanKind::kInt;
}
bool IsUnsignedKind(ScanKind k) {
  return k == ScanKind::kUint8 || k == ScanKind::kUint16 || k == ScanKind::kUint32 ||
         k == ScanKind::kUint64 || k == ScanKind::kUint;
}

// The default covers the 64-bit kinds as well as kInt and kUint, which have no width of their own
// in the name.
int KindBits(ScanKind k) {
  switch (k) {
    case ScanKind::kInt8:
    case ScanKind::kUint8:
      return 8;
    case ScanKind::kInt16:
    case ScanKind::kUint16:
      return 16;
    case ScanKind::kInt32:
    case ScanKind::kUint32:
    case ScanKind::kFloat32:
      return 32;
    default:
      return 64;
  }
}

// "cannot convert int64 value "128" to int8: out of range"
Error ConversionError(const Cell& c, std::string_view text, ScanKind k, std::string_view reason) {
  return Errorf("cannot convert %s value %q to %s: %s", CellTypeName(c.kind), text, ScanKindName(k),
                reason);
}

// Strips one leading '+' that std::from_chars does not accept.
std::string_view StripPlus(std::string_view s, bool allow_minus_after) {
  // With allow_minus_after false, "+-1" keeps its plus, so the caller can refuse it; otherwise it
  // would pass as -1. "++1" becomes "+1", which the caller refuses too.
  if (s.size() > 1 && s[0] == '+' && (allow_minus_after || s[1] != '-')) return s.substr(1);
  return s;
}

Error AssignSigned(const Cell& c, ScanValue& dest) {
  int bits = KindBits(dest.type.kind);
  // For 8 bits this gives -128 to 127. The 64-bit limits are taken from numeric_limits because the
  // shifted form would overflow there.
  int64_t lo = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  int64_t hi = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  // An integer that does not fit is not refused here. It falls through to the text path, so 128
  // for an int8 is parsed again and reported as out of range with its text.
  if (c.kind == Cell::Kind::kInt64) {
    if (c.i >= lo && c.i <= hi) {
      dest.i = c.i;
      return nullptr;
    }
  }
  std::string buf;
  std::string_view text = CellText(c, buf);
  std::string_view s = text;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  int64_t v = 0;
  // The whole text must be consumed: "1.5" stops at the dot and is refused as not a whole number.
  // On a range error from_chars still moves past all the digits, so the syntax can be judged
  // before the range.
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) ||
      r.ptr != s.data() + s.size()) {
    return ConversionError(c, text, dest.type.kind, "not a whole number");
  }
  // The error code has to be tested as well as the limits, because from_chars leaves v at 0 when
  // the number does not fit in 64 bits.
  if (r.ec == std::errc::result_out_of_range || v < lo || v > hi) {
    return ConversionError(c, text, dest.type.kind, "out of range");
  }
  dest.i = v;
  return nullptr;
}

Error AssignUnsigned(const Cell& c, ScanValue& dest) {
  int bits = KindBits(dest.type.kind);
  // For 8 bits this is 255. Shifting a 64-bit value by 64 would be undefined, hence the separate
  // case.
  uint64_t hi = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass as
  // a uint64. Negative cells go on to the text path, where from_chars does not take a minus for an
  // unsigned type and the cell is refused.
  if (c.kind == Cell::Kind::kInt64 && c.i >= 0 && static_cast<uint64_t>(c.i) <= hi) {
    dest.u = static_cast<uint64_t>(c.i);
    return nullptr;
  }
  std::string buf;
  std::string_view text = CellText(c, buf);
  std::string_view s = text;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range) ||
      r.ptr != s.data() + s.size()) {
    return ConversionError(c, text, dest.type.kind, "not a whole number of at least 0");
  }
  if (r.ec == std::errc::result_out_of_range || v > hi) {
    return ConversionError(c, text, dest.type.kind, "out of range");
  }
  dest.u = v;
  return nullptr;
}

// Number cells are converted directly; other cells go through their text, so a boolean cell fails
// as not a number. A 32-bit destination still stores its result in d, already rounded to float.
Error AssignFloat(const Cell& c, ScanValue& dest) {
  bool f32 = dest.type.kind == ScanKind::kFloat32;
  if (c.kind == Cell::Kind::kFloat64 || c.kind == Cell::Kind::kInt64) {
    double v = c.kind == Cell::Kind::kFloat64 ? c.d : static_cast<double>(c.i);
    if (!f32) {
      dest.d = v;
      return nullptr;
    }
    if (c.kind == Cell::Kind::kInt64) {
      dest.d = static_cast<float>(c.i);  // rounds to nearest directly
      return nullptr;
    }
    float f = static_cast<float>(v);
    // A finite value such as 1e39 that becomes infinite as a float is an error, but a cell that
    // was infinite already is passed on.
    if (std::isfinite(v) && !std::isfinite(f)) {
      std::string buf;
      return ConversionError(c, CellText(c, buf), dest.type.kind, "out of range");
    }
    dest.d = f;
    return nullptr;
  }
  std::string buf;
  std::string_view text = CellText(c, buf);
  std::string_view s = StripPlus(text, false);
  auto bad = [&](std::string_view reason) {
    return ConversionError(c, text, dest.type.kind, reason);
  };
  if (s.empty() || (s.size() > 1 && s[0] == '+')) return bad("not a number");
  // from_chars checks the syntax; on a range error it leaves the value
  // unset, so strtod/strtof tell overflow (an error) from underflow (a
  // value rounded towards zero, accepted).
  auto parse = [&]<class F>(F* out) -> Error {
    auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
    if (r.ptr != s.data() + s.size() ||
        (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return bad("not a number");
    }
    if (r.ec == std::errc::result_out_of_range) {
      // The view need not end in a zero byte, which strtof and strtod require, so the text is
      // copied first.
      std::string tmp(s);
      if constexpr (std::is_same_v<F, float>) {
        *out = std::strtof(tmp.c_str(), nullptr);
      } else {
        *out = std::strtod(tmp.c_str(), nullptr);
      }
      // For a double, 1e400 ends here as infinite, while 1e-400 is accepted as a value at or near
      // zero. The words inf and nan raise no range error in from_chars, so they do not reach this
      // test.
      if (std::isinf(*out)) return bad("out of range");
    }
    return nullptr;
  };
  // Parsing straight into a float avoids rounding twice, first to double and then to float.
  if (f32) {
    float v = 0;
    VT_RETURN_IF_ERROR(parse(&v));
    dest.d = v;
  } else {
    double v = 0;
    VT_RETURN_IF_ERROR(parse(&v));
    dest.d = v;
  }
  return nullptr;
}

std::optional<bool> ParseBool(std::string_view s) {
  // Just these spellings count; "yes", "tRUE" or " true" with a leading blank is not a boolean.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

Error AssignBool(const Cell& c, ScanValue& dest) {
  switch (c.kind) {
    case Cell::Kind::kBool:
      dest.b = c.b;
      return nullptr;
    case Cell::Kind::kInt64:
      // Integers other than 0 and 1 are refused rather than read as true. Float cells are refused
      // even when they hold 1, because they land in the default case.
      if (c.i == 0 || c.i == 1) {
        dest.b = c.i == 1;
        return nullptr;
      }
      break;
    case Cell::Kind::kString:
    case Cell::Kind::kBytes:
      if (auto b = ParseBool(c.s)) {
        dest.b = *b;
        return nullptr;
      }
      break;
    default:
      break;
  }
  std::string buf;
  return ConversionError(c, CellText(c, buf), ScanKind::kBool, "not a boolean");
}

}  // namespace

// Converts one cell into the field that matches the destination's kind. On success valid becomes
// true; on an error it keeps its earlier value, so a destination must not be read after a failure.
Error ConvertAssign(const Cell& cell, ScanValue& dest) {
  const ScanKind k = dest.type.kind;
  if (cell.kind == Cell::Kind::kNull) {
    if (!dest.type.AcceptsNull()) {
      return Errorf("converting NULL to %s is unsupported", ScanTypeName(dest.type));
    }
    // The value field still holds what an earlier row put there, so readers must test valid first.
    // For kAny the variant is cleared as well, because BoxScanValue looks at it and not at the
    // flag.
    dest.valid = false;
    if (k == ScanKind::kAny) dest.any = std::monostate{};
    return nullptr;
  }
  Error err;
  switch (k) {
    case ScanKind::kString:
    case ScanKind::kBytes:
    case ScanKind::kRawJSON:
      if (cell.kind == Cell::Kind::kString || cell.kind == Cell::Kind::kBytes) {
        // Copies by pointer and length, so zero bytes inside the data survive and the destination
        // owns its text.
        dest.s.assign(cell.s.data(), cell.s.size());
      } else {
        std::string buf;
        std::string_view text = CellText(cell, buf);
        dest.s.assign(text.data(), text.size());
      }
      break;
    case ScanKind::kFloat32:
    case ScanKind::kFloat64:
      err = AssignFloat(cell, dest);
      break;
    case ScanKind::kBool:
      err = AssignBool(cell, dest);
      break;
    case ScanKind::kTime:
      // No text is parsed into a time: a string cell fails here even if it holds a well-formed
      // date.
      if (cell.kind != Cell::Kind::kTime) {
        std::string buf;
        err = ConversionError(cell, CellText(cell, buf), k, "not a time value");
      } else {
        dest.t = cell.t;
      }
      break;
    case ScanKind::kAny:
      // Strings and bytes are stored as the same variant type, so this flag is what lets
      // OwnedValueTypeName tell them apart.
      dest.any_is_bytes = cell.kind == Cell::Kind::kBytes;
      switch (cell.kind) {
        case Cell::Kind::kInt64:
          dest.any = cell.i;
          break;
        case Cell::Kind::kFloat64:
          dest.any = cell.d;
          break;
        case Cell::Kind::kBool:
          dest.any = cell.b;
          break;
        case Cell::Kind::kString:
        case Cell::Kind::kBytes:
          dest.any = std::string(cell.s);
          break;
        case Cell::Kind::kTime:
          dest.any = cell.t;
          break;
        case Cell::Kind::kNull:
          dest.any = std::monostate{};
          break;
      }
      break;
    default:
      if (IsSignedKind(k)) {
        err = AssignSigned(cell, dest);
      } else if (IsUnsignedKind(k)) {
        err = AssignUnsigned(cell, dest);
      }
  }
  if (err) return err;
  dest.valid = true;
  return nullptr;
}

// Stops at the first column that fails, when earlier destinations already hold the new row. The
// cells span must be at least as long as dests, since it is indexed without a check, whereas a
// missing name is reported as an empty one.
Error ScanCurrentRow(Rows& rows, std::span<Cell> cells, std::span<ScanValue> dests,
                     const std::vector<std::string>& names) {
  VT_RETURN_IF_ERROR(rows.Values(cells));
  for (size_t i = 0; i < dests.size(); ++i) {
    Error err = ConvertAssign(cells[i], dests[i]);
    if (err) {
      return Errorf("sql: Scan error on column index %d, name %q: %w", i,
                    i < names.size() ? names[i] : std::string(), err);
    }
  }
  return nullptr;
}

// Encodes the byte as the UTF-8 text of the code point with that number. 0x41 stays the single
// byte "A"; 0xE9 becomes 0xC3 0xA9, from its top two bits and its low six.
std::string ByteCharacter(uint8_t b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// Picks the stored type from the destination's type and not from the cell's content, so null and
// non-null results of a nullable form have the same type.
data::Value BoxScanValue(const ScanValue& v) {
  const bool opt = v.type.form != ScanForm::kPlain;
  // The argument's C++ type decides which alternative is stored, so the casts in the switch below
  // matter: without them, an int8 destination would be boxed as int64. Plain forms store the bare
  // type, and the others store an optional that is empty when valid is false.
  auto box = [&]<class E>(E e) -> data::Value {
    if (!opt) return data::Value(std::in_place_type<E>, std::move(e));
    if (!v.valid) return data::Value(std::in_place_type<std::optional<E>>, std::nullopt);
    return data::Value(std::in_place_type<std::optional<E>>, std::move(e));
  };
  auto null_string = [&]() -> data::Value {
    return data::Value(std::in_place_type<std::optional<std::string>>, std::nullopt);
  };
  switch (v.type.kind) {
    case ScanKind::kInt8:
      return box(static_cast<int8_t>(v.i));
    case ScanKind::kInt16:
      return box(static_cast<int16_t>(v.i));
    case ScanKind::kInt32:
      return box(static_cast<int32_t>(v.i));
    case ScanKind::kInt64:
    case ScanKind::kInt:
      return box(v.i);
    case ScanKind::kUint8:
      // Null-aware single bytes become text instead of a number, so 65 is boxed as "A". Other
      // forms keep uint8.
      if (v.type.form == ScanForm::kNullAware) {
        if (!v.valid) return null_string();
        return data::Value(std::in_place_type<std::optional<std::string>>,
                           ByteCharacter(static_cast<uint8_t>(v.u)));
      }
      return box(static_cast<uint8_t>(v.u));
    case ScanKind::kUint16:
      return box(static_cast<uint16_t>(v.u));
    case ScanKind::kUint32:
      return box(static_cast<uint32_t>(v.u));
    case ScanKind::kUint64:
    case ScanKind::kUint:
      return box(v.u);
    case ScanKind::kFloat32:
      // Loses nothing, since AssignFloat has already rounded the value to a float.
      return box(static_cast<float>(v.d));
    case ScanKind::kFloat64:
      return box(v.d);
    case ScanKind::kString:
      return box(v.s);
    case ScanKind::kBool:
      return box(v.b);
    case ScanKind::kTime:
      return box(v.t);
    case ScanKind::kRawJSON:
      return box(data::JsonRawMessage{v.s});
    case ScanKind::kBytes:
      if (v.type.form != ScanForm::kPlain && !v.valid) return null_string();
      // Bytes are boxed as an optional string even in the plain form, unlike the kinds that go
      // through box.
      return data::Value(std::in_place_type<std::optional<std::string>>, v.s);
    case ScanKind::kAny:
      if (std::holds_alternative<std::monostate>(v.any)) return null_string();
      // Untyped values are all turned into text, so the integer 42 becomes "42". Null was handled
      // above, or it would appear as the text <nil>.
      return data::Value(std::in_place_type<std::optional<std::string>>, OwnedValueText(v.any));
  }
  return null_string();
}

std::string_view OwnedValueTypeName(const OwnedValue& v, bool is_bytes) {
  // The numbers are positions in the OwnedValue variant, so this switch and the one in
  // OwnedValueText must follow any change in the order of its types.
  switch (v.index()) {
    case 1:
      return "int64";
    case 2:
      return "float64";
    case 3:
      return "bool";
    case 4:
      return is_bytes ? "[]uint8" : "string";
    case 5:
      return "time.Time";
    default:
      return "<nil>";
  }
}

std::string OwnedValueText(const OwnedValue& v) {
  switch (v.index()) {
    case 1:
      return std::to_string(std::get<int64_t>(v));
    case 2:
      return FormatFloatG(std::get<double>(v), 64);
    case 3:
      return std::get<bool>(v) ? "true" : "false";
    case 4:
      return std::get<std::string>(v);
    case 5:
      // Uses the text form of frame values for times, whereas CellText calls FormatRFC3339Nano
      // itself.
      return data::ValueText(data::Value(std::in_place_type<Time>, std::get<Time>(v)));
    default:
      return "<nil>";
  }
}

}  // namespace vt::sqlutil
