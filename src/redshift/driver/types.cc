/*
 * Turns a column's type name and column name into a cell conversion, a scan type and a reported
 * type name, and parses the text of numbers, dates and times. ConvFor and ScanTypeFor both go
 * through BaseOf and IsEpochName, which keeps their choices in step for the same column. The text
 * functions share TimeParser, which consumes a value from the front and builds the errors; range
 * checks follow the fields they concern, and MakeTime then forms the instant. ParseTimestamp tries
 * the header's fast parser first and uses TimeParser only when that one declines.
 */
#include "redshift/driver/types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/format.h"
#include "core/input_error.h"

namespace vt::redshift::driver {

namespace {

// The base type behind a type name.
enum class Base : uint8_t {
  // Separate from kInt2 and kInt8 because, of the integer types, only this one can hold epoch
  // seconds.
  kInt,  // INT, INT4
  kInt2,
  kInt8,
  // Separate from kFloat4 because the two share a conversion but differ in scan type.
  kFloat,  // FLOAT, FLOAT8
  kFloat4,
  kNumeric,
  kBool,
  kDate,
  kTime,  // TIME
  kTimeTz,
  kTimestamp,
  kTimestampTz,
  kText,
  kUnknown,
};

// Matches the whole name exactly, so callers must pass upper-cased text: "INT4" gives kInt, while
// "int4" or "INT4 " gives kUnknown.
Base BaseOf(std::string_view u) {
  struct Entry {
    std::string_view name;
    Base base;
  };
  static constexpr Entry kTable[] = {
      {"INT", Base::kInt},
      {"INT4", Base::kInt},
      {"INT2", Base::kInt2},
      {"INT8", Base::kInt8},
      {"FLOAT", Base::kFloat},
      {"FLOAT8", Base::kFloat},
      {"FLOAT4", Base::kFloat4},
      {"NUMERIC", Base::kNumeric},
      {"BOOL", Base::kBool},
      {"DATE", Base::kDate},
      {"TIME", Base::kTime},
      {"TIMETZ", Base::kTimeTz},
      {"TIMESTAMP", Base::kTimestamp},
      {"TIMESTAMPTZ", Base::kTimestampTz},
      {"TEXT", Base::kText},
      {"NAME", Base::kText},
      {"NCHAR", Base::kText},
      {"SUPER", Base::kText},
      {"BPCHAR", Base::kText},
      {"VARCHAR", Base::kText},
      {"GEOMETRY", Base::kText},
      {"NVARCHAR", Base::kText},
      {"CHARACTER", Base::kText},
      {"HLLSKETCH", Base::kText},
      {"CHARACTER VARYING", Base::kText},
  };
  for (const Entry& e : kTable) {
    if (e.name == u) return e.base;
  }
  return Base::kUnknown;
}

bool IsEpochName(std::string_view column_name) { return column_name == "time"; }

}  // namespace

// All integer conversions share the long member and narrow later; numerics, dates and times arrive
// as text. kNone marks the two conversions under which no non-null cell can be read.
Member RequiredMember(CellConv c) {
  switch (c) {
    case CellConv::kInt32:
    case CellConv::kInt16:
    case CellConv::kInt64:
    case CellConv::kEpochLong:
      return Member::kLong;
    case CellConv::kFloat64:
    case CellConv::kEpochDouble:
      return Member::kDouble;
    case CellConv::kBool:
      return Member::kBoolean;
    case CellConv::kNumeric:
    case CellConv::kEpochNumeric:
    case CellConv::kDate:
    case CellConv::kClock:
    case CellConv::kClockTz:
    case CellConv::kTimestamp:
    case CellConv::kTimestampTz:
    case CellConv::kText:
      return Member::kString;
    case CellConv::kNoTypeName:
    case CellConv::kUnsupported:
      return Member::kNone;
  }
  // Reached only by a value that is none of the enumerators, since the switch handles each of
  // them.
  return Member::kNone;
}

std::string UpperType(std::string_view type_name) {
  std::string u(type_name);
  for (char& c : u) {
    // Only the ASCII letters change, whatever the locale; bytes of multi-byte characters fall
    // outside the range and pass through untouched.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

// The epoch choice must stay aligned with ScanTypeFor: a type that yields a kEpoch conversion here
// has to yield kTime there, or values and scan type would disagree.
CellConv ConvFor(const std::optional<std::string>& upper_type, std::string_view column_name) {
  if (!upper_type) return CellConv::kNoTypeName;
  bool epoch = IsEpochName(column_name);
  switch (BaseOf(*upper_type)) {
    case Base::kInt:
      return epoch ? CellConv::kEpochLong : CellConv::kInt32;
    case Base::kInt2:
      return CellConv::kInt16;
    case Base::kInt8:
      return CellConv::kInt64;
    case Base::kFloat:
    case Base::kFloat4:
      return epoch ? CellConv::kEpochDouble : CellConv::kFloat64;
    case Base::kNumeric:
      return epoch ? CellConv::kEpochNumeric : CellConv::kNumeric;
    case Base::kBool:
      return CellConv::kBool;
    case Base::kDate:
      return CellConv::kDate;
    case Base::kTime:
      return CellConv::kClock;
    case Base::kTimeTz:
      return CellConv::kClockTz;
    case Base::kTimestamp:
      return CellConv::kTimestamp;
    case Base::kTimestampTz:
      return CellConv::kTimestampTz;
    case Base::kText:
      return CellConv::kText;
    case Base::kUnknown:
      break;
  }
  // An unrecognised name is not an error at this point; it becomes a conversion that fails on the
  // first non-null cell, so a column holding only nulls still reads.
  return CellConv::kUnsupported;
}

sqlutil::ScanType ScanTypeFor(std::string_view upper_type, std::string_view column_name,
                              int32_t nullable) {
  using sqlutil::ScanKind;
  using sqlutil::ScanType;
  Base b = BaseOf(upper_type);
  bool epoch = IsEpochName(column_name);
  switch (b) {
    case Base::kInt:
      return epoch ? ScanType::Plain(ScanKind::kTime) : ScanType::Plain(ScanKind::kInt32);
    case Base::kInt2:
      // Only the code 1 selects the pointer form; any other nullable code gives the plain type.
      return nullable == 1 ? ScanType::Pointer(ScanKind::kInt16)
                           : ScanType::Plain(ScanKind::kInt16);
    case Base::kInt8:
      return ScanType::Plain(ScanKind::kInt64);
    case Base::kFloat:
    case Base::kNumeric:
      return epoch ? ScanType::Plain(ScanKind::kTime) : ScanType::Plain(ScanKind::kFloat64);
    case Base::kFloat4:
      // The epoch test comes before the nullable one, so a nullable FLOAT4 column named "time" is
      // plain kTime, not a pointer.
      if (epoch) return ScanType::Plain(ScanKind::kTime);
      return nullable == 1 ? ScanType::Pointer(ScanKind::kFloat32)
                           : ScanType::Plain(ScanKind::kFloat32);
    case Base::kBool:
      return ScanType::Plain(ScanKind::kBool);
    case Base::kTime:
    case Base::kTimeTz:
    case Base::kTimestamp:
    case Base::kTimestampTz:
      return ScanType::Plain(ScanKind::kTime);
    // DATE joins the string types because DateText delivers it as text, which also covers years
    // that a nanosecond instant cannot hold.
    case Base::kDate:
    case Base::kText:
    case Base::kUnknown:
      break;
  }
  return ScanType::Plain(ScanKind::kString);
}

std::string_view DatabaseTypeName(std::string_view u, bool* known) {
  *known = true;
  if (u == "INT2") return "SMALLINT";
  if (u == "INT" || u == "INT4") return "INTEGER";
  if (u == "INT8") return "BIGINT";
  if (u == "NUMERIC") return "DECIMAL";
  if (u == "FLOAT4") return "REAL";
  if (u == "FLOAT" || u == "FLOAT8") return "DOUBLE";
  if (u == "BOOL") return "BOOLEAN";
  if (u == "CHARACTER" || u == "NCHAR" || u == "BPCHAR") return "CHAR";
  if (u == "CHARACTER VARYING" || u == "NVARCHAR" || u == "TEXT" || u == "VARCHAR" ||
      u == "HLLSKETCH" || u == "SUPER") {
    return "VARCHAR";
  }
  if (u == "DATE" || u == "TIMESTAMP" || u == "TIMESTAMPTZ" || u == "TIME" || u == "TIMETZ" ||
      u == "GEOMETRY") {
    // This returns the caller's own view, unlike the literals above, so the result is valid only
    // as long as the text behind `u`.
    return u;
  }
  *known = false;
  return "VARCHAR";
}

int64_t TruncateToInt64(double v) {
  // 2^63 is exactly representable; anything at or beyond it has no int64
  // value.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Written as a negated comparison because every comparison with NaN is false, which sends NaN
  // here too. -2^63 itself also lands here and gets its exact value.
  if (!(v > -9223372036854775808.0)) return std::numeric_limits<int64_t>::min();  // or NaN
  // The cast is undefined for values outside int64, so both bounds must be checked first. It drops
  // the fraction: -1.9 becomes -1.
  return static_cast<int64_t>(v);
}

Result<double> ParseFloat64(std::string_view text) {
  auto bad = [&](bool out_of_range) {
    return out_of_range ? NumberRangeError(text) : NumberSyntaxError(text);
  };
  std::string_view s = text;
  // std::from_chars rejects a leading '+', so one is removed. It stays when another sign follows,
  // since stripping "+-5" would let it pass as -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  if (s.empty()) return bad(false);
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte it cannot use and still reports success, so "12abc" is
  // caught only by comparing the end pointer. A range error is let through here because the syntax
  // was good.
  if (r.ptr != s.data() + s.size() ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
    return bad(false);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow is an error, underflow rounds toward zero.
    v = std::strtod(std::string(s).c_str(), nullptr);
    // from_chars reports overflow and underflow alike and leaves v unset; strtod tells them apart.
    // "1e400" gives infinity and fails, "1e-400" gives zero or nearly so and is accepted.
    if (std::isinf(v)) return bad(true);
  }
  return v;
}

namespace {

// A small parser for the fixed layouts of the time types. Errors name the
// value, the form expected ("YYYY-MM-DD HH:MM:SS") and where it went wrong.
class TimeParser {
 public:
  TimeParser(std::string_view value, std::string_view layout)
      : all_(value), rest_(value), layout_(layout) {}

  // `elem` is a placeholder of the form (MM) or, with `literal`, text the
  // form requires as it stands ("+00").
  Error Mismatch(std::string_view elem, bool literal = false) const {
    std::string want = literal ? Quote(elem) : std::string(elem);
    // An empty remainder gets its own wording, as there is no text left to quote.
    if (rest_.empty()) {
      return Errorf("invalid time %q: expected the form %s; it ends where %s should be", all_,
                    layout_, want);
    }
    return Errorf("invalid time %q: expected the form %s; %q is not %s", all_, layout_, rest_,
                  want);
  }
  Error Range(std::string_view what) const {
    return Errorf("invalid time %q: %s out of range", all_, what);
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  // Exactly four digits.
  Error Year(int64_t* y) {
    if (rest_.size() < 4 || !Digit(rest_[0]) || !Digit(rest_[1]) || !Digit(rest_[2]) ||
        !Digit(rest_[3])) {
      return Mismatch("YYYY");
    }
    *y =
        (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
    rest_.remove_prefix(4);
    return nullptr;
  }
  // Two digits, or one or two when !fixed.
  Error Num(bool fixed, std::string_view elem, int* out) {
    // Nothing is consumed on failure, so Mismatch can quote the text from the point where this
    // field should have begun.
    if (rest_.empty() || !Digit(rest_[0])) return Mismatch(elem);
    if (rest_.size() < 2 || !Digit(rest_[1])) {
      // A lone digit is accepted only for the hour: "9:05:07" parses, "09:5:07" does not.
      if (fixed) return Mismatch(elem);
      *out = rest_[0] - '0';
      rest_.remove_prefix(1);
      return nullptr;
    }
    *out = (rest_[0] - '0') * 10 + (rest_[1] - '0');
    rest_.remove_prefix(2);
    return nullptr;
  }
  Error Lit(std::string_view lit) {
    // substr clips at the end of the value, so a remainder shorter than `lit` compares unequal
    // instead of being read past its end.
    if (rest_.substr(0, lit.size()) != lit) return Mismatch(lit, true);
    rest_.remove_prefix(lit.size());
    return nullptr;
  }
  // An optional fraction after the seconds: '.' or ',' and digits; at most
  // nine digits count.
  void Fraction(int64_t* nanos) {
    *nanos = 0;
    // A separator with no digit after it is left in place, so "12:00:00." fails in End as extra
    // text.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !Digit(rest_[1])) return;
    size_t i = 1;
    int64_t scale = 100000000;
    while (i < rest_.size() && Digit(rest_[i])) {
      // scale is the worth of the next digit in nanoseconds: ".25" gives 200000000 + 50000000.
      // After the ninth digit it reaches 0, and later digits are consumed but not counted.
      if (scale > 0) {
        *nanos += (rest_[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
    rest_.remove_prefix(i);
  }
  Error Clock(int* h, int* m, int* s, int64_t* ns) {
    VT_RETURN_IF_ERROR(Num(false, "HH", h));
    if (*h >= 24) return Range("hour");
    VT_RETURN_IF_ERROR(Lit(":"));
    VT_RETURN_IF_ERROR(Num(true, "MM", m));
    if (*m >= 60) return Range("minute");
    VT_RETURN_IF_ERROR(Lit(":"));
    VT_RETURN_IF_ERROR(Num(true, "SS", s));
    // Second 60 is refused, so a leap second cannot be expressed.
    if (*s >= 60) return Range("second");
    Fraction(ns);
    return nullptr;
  }
  // Leaves the day unchecked; callers run CheckDay after End, so malformed text is reported as
  // such before an impossible day is.
  Error Date(int64_t* y, int* mo, int* d) {
    VT_RETURN_IF_ERROR(Year(y));
    VT_RETURN_IF_ERROR(Lit("-"));
    VT_RETURN_IF_ERROR(Num(true, "MM", mo));
    if (*mo < 1 || *mo > 12) return Range("month");
    VT_RETURN_IF_ERROR(Lit("-"));
    VT_RETURN_IF_ERROR(Num(true, "DD", d));
    return nullptr;
  }
  // Needs a month already known to be 1 to 12, as Date ensures, because it indexes the table.
  // February has 29 days in 2000 but 28 in 1900, a century not divisible by 400.
  Error CheckDay(int64_t y, int mo, int d) const {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int max = kDays[mo - 1];
    if (mo == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) max = 29;
    if (d < 1 || d > max) return Range("day");
    return nullptr;
  }
  Error End() const {
    if (!rest_.empty()) return Errorf("invalid time %q: extra text %q", all_, rest_);
    return nullptr;
  }
  // Mutable access for ParseClock, which reads the zone offset itself and must advance the parser
  // past it.
  std::string_view& rest() { return rest_; }

 private:
  std::string_view all_;
  // The suffix of all_ not yet consumed; all_ stays whole for the error messages. Both are views,
  // so the value must outlive the parser.
  std::string_view rest_;
  std::string_view layout_;
};

Time MakeTime(int64_t y, int mo, int d, int h, int mi, int s, int64_t ns, int64_t offset_secs,
              bool* clamped) {
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 01:00:00+02 on the epoch's day is 3600 - 7200 = -3600
  // seconds. days is 64-bit, which keeps the product from overflowing an int.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s - offset_secs;
  return ClampedInstant(secs, ns, clamped);
}

}  // namespace

Result<std::string_view> DateText(std::string_view s, std::span<char, kDateTextSize> buf) {
  TimeParser p(s, "YYYY-MM-DD");
  int64_t y = 0;
  int mo = 0, d = 0;
  VT_RETURN_IF_ERROR(p.Date(&y, &mo, &d));
  VT_RETURN_IF_ERROR(p.End());
  VT_RETURN_IF_ERROR(p.CheckDay(y, mo, d));
  // The parser took exactly "YYYY-MM-DD": the text is those ten bytes and
  // the midnight after them.
  std::memcpy(buf.data(), s.data(), 10);
  // Exactly ten bytes without the terminator, which together with the date fill the 20-byte
  // buffer.
  std::memcpy(buf.data() + 10, "T00:00:00Z", 10);
  return std::string_view(buf.data(), kDateTextSize);
}

Result<Time> ParseClock(std::string_view s, bool allow_offset) {
  TimeParser p(s, "HH:MM:SS");
  int h = 0, m = 0, sec = 0;
  int64_t ns = 0;
  VT_RETURN_IF_ERROR(p.Clock(&h, &m, &sec, &ns));
  int64_t offset = 0;
  // A reference into the parser, so removing the offset below also moves the point that End
  // checks.
  std::string_view& rest = p.rest();
  // The offset is optional even when allowed. When it is not allowed, a sign is left for End to
  // reject as extra text.
  if (allow_offset && !rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    // +hh, +hhmm or +hh:mm (or with '-').
    std::string_view z = rest.substr(1);
    auto two = [&](size_t at, int* out) {
      if (z.size() < at + 2 || !TimeParser::Digit(z[at]) || !TimeParser::Digit(z[at + 1]))
        return false;
      *out = (z[at] - '0') * 10 + (z[at + 1] - '0');
      return true;
    };
    int oh = 0, om = 0;
    size_t used = 0;
    // For "+05:30" the minutes sit at index 3 of z, for "+0530" at index 2. With "+05:3" only the
    // hours are taken, and End then reports ":3".
    if (two(0, &oh)) {
      used = 2;
      if (z.size() >= 5 && z[2] == ':' && two(3, &om)) {
        used = 5;
      } else if (two(2, &om)) {
        used = 4;
      }
    }
    if (used == 0 || oh > 23 || om > 59) return p.Mismatch("+HH:MM");
    // The sign covers hours and minutes together: "-05:30" is -(18000 + 1800) = -19800 seconds.
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
    rest.remove_prefix(1 + used);
  }
  VT_RETURN_IF_ERROR(p.End());
  // A time of day carries no date. Year 0 lies far outside the range of
  // nanosecond instants (1677 to 2262), where it would wrap into a
  // meaningless date, so the time is placed on the Unix epoch's day.
  bool never_clamped = false;  // within a day of the epoch
  return MakeTime(1970, 1, 1, h, m, sec, ns, offset, &never_clamped);
}

Result<Time> ParseTimestamp(std::string_view s, bool require_utc_suffix, bool* clamped) {
  Time fast;
  // The fast parser's refusal is not yet an error: a one-digit hour, a comma before the fraction
  // or an instant needing clamping is still accepted below. When it succeeds, *clamped is left
  // untouched.
  if (ParseCanonicalTimestamp(s, require_utc_suffix, &fast)) return fast;
  TimeParser p(s, require_utc_suffix ? "YYYY-MM-DD HH:MM:SS+00" : "YYYY-MM-DD HH:MM:SS");
  int64_t y = 0;
  int mo = 0, d = 0, h = 0, m = 0, sec = 0;
  int64_t ns = 0;
  VT_RETURN_IF_ERROR(p.Date(&y, &mo, &d));
  VT_RETURN_IF_ERROR(p.Lit(" "));
  VT_RETURN_IF_ERROR(p.Clock(&h, &m, &sec, &ns));
  if (require_utc_suffix) VT_RETURN_IF_ERROR(p.Lit("+00"));
  VT_RETURN_IF_ERROR(p.End());
  VT_RETURN_IF_ERROR(p.CheckDay(y, mo, d));
  bool ignored = false;
  return MakeTime(y, mo, d, h, m, sec, ns, 0, clamped != nullptr ? clamped : &ignored);
}

}  // namespace vt::redshift::driver
