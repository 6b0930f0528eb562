#include "redshift/driver/page.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/format.h"

namespace vt::redshift::driver {

namespace od = simdjson::ondemand;
using sqlutil::Cell;

namespace {

Error PageError(simdjson::error_code code) {
  return Errorf("decoding GetStatementResult page: %s", simdjson::error_message(code));
}

// The member a raw key (the bytes after its opening quote) names. The
// compares have a fixed length (the page is padded, so reading past a
// short key is safe).
inline Member MemberOf(od::raw_json_string key) {
  using namespace std::string_view_literals;
  const char* k = key.raw();
  switch (k[0]) {
    case 'i':
      return key.unsafe_is_equal("isNull"sv) ? Member::kIsNull : Member::kOther;
    case 'l':
      return key.unsafe_is_equal("longValue"sv) ? Member::kLong : Member::kOther;
    case 'd':
      return key.unsafe_is_equal("doubleValue"sv) ? Member::kDouble : Member::kOther;
    case 's':
      return key.unsafe_is_equal("stringValue"sv) ? Member::kString : Member::kOther;
    case 'b':
      return key.unsafe_is_equal("booleanValue"sv) ? Member::kBoolean : Member::kOther;
    default:
      return Member::kOther;
  }
}

// Sets the key words of `col` for its member.
void SetKeyWords(Column& col) {
  std::string_view name;
  switch (col.member) {
    case Member::kLong:
      name = "longValue\"";
      break;
    case Member::kDouble:
      name = "doubleValue\"";
      break;
    case Member::kString:
      name = "stringValue\"";
      break;
    case Member::kBoolean:
      name = "booleanValue\"";
      break;
    default:
      return;
  }
  char buf[16] = {};
  std::memcpy(buf, name.data(), name.size());
  std::memcpy(&col.key_words[0], buf, 8);
  std::memcpy(&col.key_words[1], buf + 8, 8);
  col.key_size = static_cast<uint8_t>(name.size());
  col.key_mask = name.size() >= 16 ? ~uint64_t{0} : (uint64_t{1} << (8 * (name.size() - 8))) - 1;
}

// Whether the key whose bytes (after its opening quote) start at `key` is
// the member `col` needs. Reads 16 bytes: the page is padded.
inline bool IsColumnKey(const Column& col, const char* key) {
  uint64_t w0, w1;
  std::memcpy(&w0, key, 8);
  std::memcpy(&w1, key + 8, 8);
  return col.key_mask != 0 &&
         ((w0 ^ col.key_words[0]) | ((w1 & col.key_mask) ^ col.key_words[1])) == 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The parser's unescaped copy of a string value. Takes the value by copy
// (it shares the parser's position): a value whose address escapes into a
// call is kept in memory, which costs the hot path a stalled load.
[[gnu::cold]] [[gnu::noinline]] simdjson::error_code UnescapedString(od::value v,
                                                                     std::string_view* out) {
  return v.get_string().get(*out);
}

// The first '"' or '\\' in [s, end), or `end`. Sixteen bytes per step; may
// read up to 15 bytes past `end`.
inline const char* FindQuoteOrBackslash(const char* s, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; s < end; s += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const unsigned hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash))));
    if (hits != 0) {
      const char* at = s + __builtin_ctz(hits);
      return at < end ? at : end;
    }
  }
  return end;
#else
  for (; s < end; ++s) {
    if (*s == '"' || *s == '\\') return s;
  }
  return end;
#endif
}

// The text of a string value: a view into the page when it has no escape,
// else the parser's unescaped copy.
// *in_page tells which: the page is padded, so a view into it may be read
// a little past its end.
[[gnu::always_inline]] inline simdjson::error_code StringOf(od::value& v, std::string_view* out,
                                                            bool* in_page) {
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() && IsSpace(tok.back())) tok.remove_suffix(1);
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return simdjson::INCORRECT_TYPE;
  std::string_view inner = tok.substr(1, tok.size() - 2);
  // The token's text holds a quote only after a backslash.
  const char* inner_end = inner.data() + inner.size();
  if (FindQuoteOrBackslash(inner.data(), inner_end) == inner_end) [[likely]] {
    *out = inner;
    *in_page = true;
    return simdjson::SUCCESS;
  }
  *in_page = false;
  return UnescapedString(v, out);
}

// The error for a field whose member is not the one its column needs, in
// the order the checks are made: no type name, unknown type, wrong member.
[[gnu::cold]] [[gnu::noinline]] Error MemberError(const Column& col) {
  if (col.conv == CellConv::kNoTypeName)
    return Error::New("error in convertRow: col.TypeName is nil");
  if (col.conv == CellConv::kUnsupported) return Errorf("unsupported type %s", *col.upper_type);
  return Errorf("column %s with typeName %s could not be converted", col.name, *col.type_name);
}

// The text types other than plain text: numbers and times parsed from it.
[[gnu::noinline]] Error ConvertText(Column& col, std::string_view s, Cell& cell) {
  switch (col.conv) {
    case CellConv::kNumeric:
    case CellConv::kEpochNumeric: {
      VT_ASSIGN_OR_RETURN(double x, ParseFloat64(s));
      cell = col.conv == CellConv::kNumeric
                 ? Cell::Float(x)
                 : Cell::Timestamp(EpochSeconds(TruncateToInt64(x), &col.clamped));
      return nullptr;
    }
    case CellConv::kDate: {
      // Text in the frame: built from the digits, so that no date wraps.
      VT_ASSIGN_OR_RETURN(std::string_view text, DateText(s, col.date_text));
      cell = Cell::String(text);
      return nullptr;
    }
    case CellConv::kClock:
    case CellConv::kClockTz: {
      VT_ASSIGN_OR_RETURN(Time t, ParseClock(s, col.conv == CellConv::kClockTz));
      cell = Cell::Timestamp(t);
      return nullptr;
    }
    case CellConv::kTimestamp:
    case CellConv::kTimestampTz: {
      VT_ASSIGN_OR_RETURN(Time t,
                          ParseTimestamp(s, col.conv == CellConv::kTimestampTz, &col.clamped));
      cell = Cell::Timestamp(t);
      return nullptr;
    }
    default:
      return MemberError(col);
  }
}

[[gnu::cold]] [[gnu::noinline]] bool JsonFailure(simdjson::error_code code, Error* err) {
  *err = PageError(code);
  return false;
}

// The non-finite values of a doubleValue, which JSON numbers cannot
// carry: the strings "NaN", "Infinity" and "-Infinity" (their text `s`).
inline bool NonFiniteText(std::string_view s, double* out) {
  if (s == "NaN") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (s == "Infinity" || s == "-Infinity") {
    *out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                       : std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// A doubleValue given as one of those strings; anything else gives `code`
// (the error of reading the value as a number).
// Takes the value by copy, as UnescapedString does.
[[gnu::cold]] [[gnu::noinline]] bool NonFiniteDouble(od::value v, simdjson::error_code code,
                                                     double* out, Error* err) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS && NonFiniteText(s, out)) return true;
  return JsonFailure(code, err);
}

[[gnu::cold]] [[gnu::noinline]] bool MemberFailure(const Column& col, Error* err) {
  *err = MemberError(col);
  return false;
}

// Numbers, read by hand in both readings of a page (see ReadNumber).

inline unsigned DigitOf(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
}

// A number's text ReadNumber cannot take exactly, read with
// std::from_chars (correctly rounded).
[[gnu::noinline]] bool RoundedDouble(const char* first, const char* last, double* out) {
  const auto [ptr, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && ptr == last;
}

// A JSON number at p, as a double: p then lies past it. A mantissa of at
// most 2^53 scaled by at most 10^22 is one correctly rounded operation on
// two exact doubles; other numbers go to RoundedDouble. False for text
// that is not a JSON number and for numbers beyond the double range.
// (simdjson's On-Demand reading of numbers of more than 19 digits gives
// wrong values, e.g. 0.0017 for 0.1234567890123456789012.)
[[gnu::always_inline]] inline bool ReadNumber(const char*& p, const char* end, double* out) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr uint64_t kMantissaDigitsEnd = 100000000000000000ULL;  // 10^17
  const char* q = p;
  const bool neg = *q == '-';
  q += neg;
  uint64_t m = 0;
  bool exact = true;  // m holds every digit
  int64_t exp10 = 0;
  if (*q == '0') {
    ++q;
  } else if (DigitOf(*q) <= 9) {
    for (; q < end && DigitOf(*q) <= 9; ++q) {
      if (m < kMantissaDigitsEnd) {
        m = m * 10 + DigitOf(*q);
      } else {
        exact = false;
      }
    }
  } else {
    return false;
  }
  if (q < end && *q == '.') {
    ++q;
    const char* first = q;
    for (; q < end && DigitOf(*q) <= 9; ++q) {
      if (m < kMantissaDigitsEnd) {
        m = m * 10 + DigitOf(*q);
        --exp10;
      } else {
        exact = false;
      }
    }
    if (q == first) return false;
  }
  if (q < end && (*q | 0x20) == 'e') {
    ++q;
    bool neg_exp = false;
    if (q < end && (*q == '-' || *q == '+')) {
      neg_exp = *q == '-';
      ++q;
    }
    const char* first = q;
    int64_t e = 0;
    for (; q < end && DigitOf(*q) <= 9; ++q) {
      if (e < 100000) e = e * 10 + DigitOf(*q);
    }
    if (q == first) return false;
    exp10 += neg_exp ? -e : e;
  }
  if (q > end) return false;
  if (exact && m <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) [[likely]] {
    double d = static_cast<double>(m);
    d = exp10 < 0 ? d / kPowersOfTen[-exp10] : d * kPowersOfTen[exp10];
    *out = neg ? -d : d;
  } else if (!RoundedDouble(p, q, out)) {
    return false;
  }
  p = q;
  return true;
}

// The parser's value `v` read as a number by ReadNumber: false when it is
// not one (the parser then tells what it is).
inline bool NumberValue(od::value& v, double* out) {
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() && IsSpace(tok.back())) tok.remove_suffix(1);
  const char* p = tok.data();
  const char* end = tok.data() + tok.size();
  return ReadNumber(p, end, out) && p == end;
}

// Where ConvertValue puts the value of column i. Cells: into the cell
// of the column, written field by field (only its kind and the member that
// kind names are read).
struct CellsOut {
  Cell* cells;
  void Null(size_t i) { cells[i].kind = Cell::Kind::kNull; }
  void Int(size_t i, int64_t v) {
    cells[i].kind = Cell::Kind::kInt64;
    cells[i].i = v;
  }
  void Float(size_t i, double v) {
    cells[i].kind = Cell::Kind::kFloat64;
    cells[i].d = v;
  }
  void Bool(size_t i, bool v) {
    cells[i].kind = Cell::Kind::kBool;
    cells[i].b = v;
  }
  void Timestamp(size_t i, Time v) {
    cells[i].kind = Cell::Kind::kTime;
    cells[i].t = v;
  }
  void String(size_t i, std::string_view v) {
    cells[i].kind = Cell::Kind::kString;
    cells[i].s = v;
  }
  void Put(size_t i, const Cell& c) { cells[i] = c; }
  void Restart() {}
};

// Calls fn(E{}) with the element type E of the vector a writer writes.
// REQUIRES: w.to != kSink.
template <class Fn>
void WithElementType(const ColumnWriter& w, Fn&& fn) {
  switch (w.to) {
    case ColumnWriter::To::kInt16:
      return fn(int16_t{});
    case ColumnWriter::To::kInt32:
      return fn(int32_t{});
    case ColumnWriter::To::kInt64:
      return fn(int64_t{});
    case ColumnWriter::To::kFloat64:
      return fn(double{});
    case ColumnWriter::To::kBool:
      return fn(bool{});
    case ColumnWriter::To::kTime:
      return fn(vt::Time{});
    case ColumnWriter::To::kString:
      return fn(std::string{});
    case ColumnWriter::To::kSink:
      return;
  }
}

// The length of the vector of a direct column and the rows it has room for
// without growing (values and, when nullable, validity).
void LengthAndCapacity(const ColumnWriter& w, size_t* len, size_t* cap) {
  WithElementType(w, [&](auto tag) {
    using E = decltype(tag);
    if (w.nullable) {
      auto* vec = static_cast<data::NullableVector<E>*>(w.vector);
      *len = vec->values().size();
      *cap = std::min(vec->values().capacity(), vec->valid().capacity());
    } else {
      auto& values = static_cast<data::PlainVector<E>*>(w.vector)->values();
      *len = values.size();
      *cap = values.capacity();
    }
  });
}

// Sets the length of the vector of a direct column: new slots are empty
// and not valid.
void ResizeColumn(const ColumnWriter& w, size_t len) {
  WithElementType(w, [&](auto tag) {
    using E = decltype(tag);
    if (w.nullable) {
      auto* vec = static_cast<data::NullableVector<E>*>(w.vector);
      vec->values().resize(len);
      vec->valid().resize(len);
    } else {
      static_cast<data::PlainVector<E>*>(w.vector)->values().resize(len);
    }
  });
}

// Columns: written into the typed vector of the column when its writer
// takes the value's type, else kept as a cell for the sink (Defer). The
// vectors of direct columns are grown by a batch of rows up front
// (DecodeInto) and each value is stored into its row's slot, so that the
// record walk makes no call per value.
struct ColumnsOut {
  ColumnWriter* writers;
  std::vector<Cell>* deferred;
  std::vector<uint32_t>* deferred_columns;
  size_t row = 0;  // the record's row within the batch

  template <class E, class V>
  [[gnu::always_inline]] void Append(const ColumnWriter& w, V&& v) {
    const size_t at = w.base + row;
    if (w.nullable) {
      auto* vec = static_cast<data::NullableVector<E>*>(w.vector);
      vec->values()[at] = std::forward<V>(v);
      vec->valid()[at] = 1;
    } else {
      static_cast<data::PlainVector<E>*>(w.vector)->values()[at] = std::forward<V>(v);
    }
  }
  // Forgets the cells deferred from the record being decoded, which is
  // decoded again from its start.
  void Restart() {
    deferred->clear();
    deferred_columns->clear();
  }
  [[gnu::noinline]] void Defer(size_t i, const Cell& c) {
    deferred->push_back(c);
    deferred_columns->push_back(static_cast<uint32_t>(i));
  }

  [[gnu::always_inline]] void Null(size_t i) {
    const ColumnWriter& w = writers[i];
    // A nullable direct column's slot is already empty and not valid.
    if (w.nullable && w.to != ColumnWriter::To::kSink) return;
    Defer(i, Cell::Null());
  }
  // The integer kinds are only chosen for columns whose values are already
  // truncated to their width.
  [[gnu::always_inline]] void Int(size_t i, int64_t v) {
    const ColumnWriter& w = writers[i];
    switch (w.to) {
      case ColumnWriter::To::kInt16:
        return Append<int16_t>(w, static_cast<int16_t>(v));
      case ColumnWriter::To::kInt32:
        return Append<int32_t>(w, static_cast<int32_t>(v));
      case ColumnWriter::To::kInt64:
        return Append<int64_t>(w, v);
      default:
        return Defer(i, Cell::Int(v));
    }
  }
  [[gnu::always_inline]] void Float(size_t i, double v) {
    const ColumnWriter& w = writers[i];
    if (w.to == ColumnWriter::To::kFloat64) return Append<double>(w, v);
    Defer(i, Cell::Float(v));
  }
  [[gnu::always_inline]] void Bool(size_t i, bool v) {
    const ColumnWriter& w = writers[i];
    if (w.to == ColumnWriter::To::kBool) return Append<bool>(w, static_cast<uint8_t>(v));
    Defer(i, Cell::Bool(v));
  }
  [[gnu::always_inline]] void Timestamp(size_t i, Time v) {
    const ColumnWriter& w = writers[i];
    if (w.to == ColumnWriter::To::kTime) return Append<vt::Time>(w, v);
    Defer(i, Cell::Timestamp(v));
  }
  [[gnu::always_inline]] void String(size_t i, std::string_view v) {
    const ColumnWriter& w = writers[i];
    if (w.to == ColumnWriter::To::kString) return Append<std::string>(w, v);
    Defer(i, Cell::String(v));
  }
  void Put(size_t i, const Cell& c) {
    switch (c.kind) {
      case Cell::Kind::kNull:
        return Null(i);
      case Cell::Kind::kInt64:
        return Int(i, c.i);
      case Cell::Kind::kFloat64:
        return Float(i, c.d);
      case Cell::Kind::kBool:
        return Bool(i, c.b);
      case Cell::Kind::kString:
        return String(i, c.s);
      case Cell::Kind::kTime:
        return Timestamp(i, c.t);
      case Cell::Kind::kBytes:
        return Defer(i, c);
    }
  }
};

// The text conversions off the fast paths (see ConvertText), into `out`.
template <class Out>
[[gnu::noinline]] bool GeneralText(Column& col, std::string_view s, Out& out, size_t i,
                                   Error* err) {
  Cell cell;
  *err = ConvertText(col, s, cell);
  if (*err) return false;
  out.Put(i, cell);
  return true;
}

// Reads the value of a field for ConvertMember from the parser: each
// read gives false with *err set when the value is not of that kind.
struct ParserReader {
  od::value& v;
  [[gnu::always_inline]] bool Int(int64_t* x, Error* err) {
    if (auto e = v.get_int64().get(*x)) return JsonFailure(e, err);
    return true;
  }
  [[gnu::always_inline]] bool Double(double* x, Error* err) {
    if (NumberValue(v, x)) [[likely]] {
      return true;
    }
    if (auto e = v.get_double().get(*x)) return NonFiniteDouble(v, e, x, err);
    return true;
  }
  [[gnu::always_inline]] bool Bool(bool* x, Error* err) {
    if (auto e = v.get_bool().get(*x)) return JsonFailure(e, err);
    return true;
  }
  [[gnu::always_inline]] bool Text(std::string_view* s, bool* in_page, Error* err) {
    if (auto e = StringOf(v, s, in_page)) return JsonFailure(e, err);
    return true;
  }
};

// Converts the value of field i, whose member is the one its column needs,
// read by `r` (from the parser, or straight off the page), into `out`:
// false when it cannot be read or converted (with *err set by the
// parser's reads and by the conversions). One flat dispatch on the
// column's conversion: the common types each have their own case, the
// rest share the general text path.
template <class Reader, class Out>
[[gnu::always_inline]] inline bool ConvertMember(Column& col, Reader& r, Out& out, size_t i,
                                                 Error* err) {
  switch (col.conv) {
    case CellConv::kInt64:
    case CellConv::kInt32:
    case CellConv::kInt16: {
      int64_t x = 0;
      if (!r.Int(&x, err)) return false;
      out.Int(i, col.conv == CellConv::kInt64   ? x
                 : col.conv == CellConv::kInt32 ? static_cast<int32_t>(x)
                                                : static_cast<int16_t>(x));
      return true;
    }
    case CellConv::kEpochLong: {
      int64_t x = 0;
      if (!r.Int(&x, err)) return false;
      out.Timestamp(i, EpochSeconds(x, &col.clamped));
      return true;
    }
    case CellConv::kFloat64:
    case CellConv::kEpochDouble: {
      double x = 0;
      if (!r.Double(&x, err)) return false;
      if (col.conv == CellConv::kFloat64) {
        out.Float(i, x);
      } else {
        out.Timestamp(i, EpochSeconds(TruncateToInt64(x), &col.clamped));
      }
      return true;
    }
    case CellConv::kBool: {
      bool x = false;
      if (!r.Bool(&x, err)) return false;
      out.Bool(i, x);
      return true;
    }
    case CellConv::kText: {
      std::string_view s;
      bool in_page = false;
      if (!r.Text(&s, &in_page, err)) return false;
      out.String(i, s);
      return true;
    }
    case CellConv::kTimestamp:
    case CellConv::kTimestampTz: {
      std::string_view s;
      bool in_page = false;
      if (!r.Text(&s, &in_page, err)) return false;
      Time t;
      if (ParseCanonicalTimestamp(s, col.conv == CellConv::kTimestampTz, &t, &col.day, in_page)) {
        out.Timestamp(i, t);
        return true;
      }
      return GeneralText(col, s, out, i, err);
    }
    default: {
      std::string_view s;
      bool in_page = false;
      if (!r.Text(&s, &in_page, err)) return false;
      return GeneralText(col, s, out, i, err);
    }
  }
}

// Converts field i, whose (first) member is `member` with value `v`, into
// `out`: false with *err set when it cannot be converted. Inlined into the
// record walk, so that `v` stays in registers (see UnescapedString).
template <class Out>
[[gnu::always_inline]] inline bool ConvertValue(Column& col, Member member, od::value& v, Out& out,
                                                size_t i, Error* err) {
  if (member != col.member) [[unlikely]] {
    if (member == Member::kIsNull) {
      bool null = false;
      if (auto e = v.get_bool().get(null)) return JsonFailure(e, err);
      if (null) {
        out.Null(i);
        return true;
      }
    }
    return MemberFailure(col, err);
  }
  ParserReader reader{v};
  return ConvertMember(col, reader, out, i, err);
}

// Decodes one record (an array of field objects, one per column) into
// `out`.
template <class Out>
Error DecodeRecord(od::value record, Column* cols, size_t ncols, Out& out) {
  od::array fields;
  if (auto e = record.get_array().get(fields)) return PageError(e);
  size_t i = 0;
  Error err;
  for (auto item : fields) {
    od::value fv;
    if (auto e = std::move(item).get(fv)) return PageError(e);
    if (i >= ncols) [[unlikely]] {
      return Errorf("record has more fields than the %d result columns", ncols);
    }
    Column& col = cols[i];
    od::object obj;
    if (auto e = fv.get_object().get(obj)) return PageError(e);
    bool first = true;
    for (auto m : obj) {
      // Only the first member counts; any further ones are skipped.
      if (!first) continue;
      first = false;
      // Key and value are taken one by one: copying the whole field (a
      // pair) costs a stalled store-to-load forward per value.
      od::raw_json_string key;
      if (auto e = m.key().get(key)) return PageError(e);
      od::value v;
      if (auto e = m.value().get(v)) return PageError(e);
      const Member member = IsColumnKey(col, key.raw()) ? col.member : MemberOf(key);
      if (!ConvertValue(col, member, v, out, i, &err)) [[unlikely]] {
        return err;
      }
    }
    if (first) [[unlikely]] {
      return MemberError(col);  // a field object without any member
    }
    ++i;
  }
  if (i != ncols) return Errorf("record has %d fields, want %d", i, ncols);
  return nullptr;
}

// Direct reading of records in the service's form, straight off the
// page's bytes. Each reader takes a position `p` and the page's `end`,
// and either accepts the form it knows, advancing p past it, or returns
// false and leaves the record to the parser. Readers may look a few dozen
// bytes past `end` (the page is padded), but a record is only accepted
// when every byte it was read from lies before `end`.

// Four hex digits at p, as a code unit; false for anything else.
inline bool HexUnit(const char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = p[k];
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<uint32_t>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    v = v * 16 + d;
  }
  *out = v;
  return true;
}

// The text of a string with escapes, from `s` (after its opening quote),
// unescaped into `texts`, and *after past its closing quote. False for an
// escape that JSON does not have or that names a lone surrogate (the
// parser then gives its error), and for a text that runs past `end`.
[[gnu::noinline]] bool UnescapeText(const char* s, const char* end, UnescapedTexts& texts,
                                    std::string_view* out, const char** after) {
  if (texts.capacity < texts.page_size) {
    // Only before the page's first unescaped text: the texts of earlier
    // pages may go, the page's own may not move.
    if (texts.size != 0) return false;
    texts.data = std::make_unique_for_overwrite<char[]>(texts.page_size);
    texts.capacity = texts.page_size;
  }
  char* const start = texts.data.get() + texts.size;
  char* const limit = texts.data.get() + texts.capacity;
  char* o = start;
  const char* q = s;
  for (;;) {
    const char* stop = FindQuoteOrBackslash(q, end);
    if (stop == end) return false;
    const size_t run = static_cast<size_t>(stop - q);
    if (static_cast<size_t>(limit - o) < run + 4) return false;
    std::memcpy(o, q, run);
    o += run;
    q = stop;
    if (*q == '"') break;
    if (end - q < 2) return false;
    char c;
    switch (q[1]) {
      case '"':
      case '\\':
      case '/':
        c = q[1];
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (end - q < 6 || !HexUnit(q + 2, &cp)) return false;
        q += 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (end - q < 6 || q[0] != '\\' || q[1] != 'u' || !HexUnit(q + 2, &low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return false;
          }
          q += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp < 0x80) {
          *o++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
          *o++ = static_cast<char>(0xC0 | (cp >> 6));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          *o++ = static_cast<char>(0xE0 | (cp >> 12));
          *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          *o++ = static_cast<char>(0xF0 | (cp >> 18));
          *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          *o++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
        continue;
      }
      default:
        return false;
    }
    *o++ = c;
    q += 2;
  }
  *out = std::string_view(start, static_cast<size_t>(o - start));
  texts.size += static_cast<size_t>(o - start);
  *after = q + 1;
  return true;
}

// A string value at p (its opening quote): its text, a view into the page
// when it has no escape (*in_page), else unescaped into `texts`.
[[gnu::always_inline]] inline bool DirectText(const char*& p, const char* end,
                                              UnescapedTexts& texts, std::string_view* out,
                                              bool* in_page) {
  if (*p != '"') return false;
  const char* s = p + 1;
  const char* q = FindQuoteOrBackslash(s, end);
  if (q == end) return false;
  if (*q == '"') [[likely]] {
    *out = std::string_view(s, static_cast<size_t>(q - s));
    *in_page = true;
    p = q + 1;
    return true;
  }
  *in_page = false;
  return UnescapeText(s, end, texts, out, &p);
}

// An integer at p, followed by the field's closing brace: -?(0|[1-9][0-9]*)
// within int64. Anything else (a fraction, an exponent, a space, a value
// out of range) is the parser's. Reads at most 21 bytes.
[[gnu::always_inline]] inline bool DirectInt(const char*& p, int64_t* out) {
  const char* q = p;
  const bool neg = *q == '-';
  q += neg;
  uint64_t v = DigitOf(*q);
  if (v > 9) return false;
  ++q;
  if (v != 0) {
    for (int n = 1; n < 19; ++n) {
      const unsigned d = DigitOf(*q);
      if (d > 9) break;
      v = v * 10 + d;
      ++q;
    }
  }
  if (*q != '}') return false;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) {
    return false;
  }
  *out = static_cast<int64_t>(neg ? 0 - v : v);
  p = q;
  return true;
}

// A doubleValue at p (its opening quote) given as the string of a
// non-finite value (NonFiniteText).
[[gnu::noinline]] bool DirectNonFinite(const char*& p, const char* end, double* out) {
  const char* q = FindQuoteOrBackslash(p + 1, end);
  if (q == end || *q != '"' ||
      !NonFiniteText(std::string_view(p + 1, static_cast<size_t>(q - p - 1)), out)) {
    return false;
  }
  p = q + 1;
  return true;
}

// A doubleValue at p, followed by the field's closing brace: a number, or
// the string of a non-finite value.
[[gnu::always_inline]] inline bool DirectDouble(const char*& p, const char* end, double* out) {
  if (*p == '"') return DirectNonFinite(p, end, out);
  const char* q = p;
  if (!ReadNumber(q, end, out) || *q != '}') return false;
  p = q;
  return true;
}

// A boolean at p.
[[gnu::always_inline]] inline bool DirectBool(const char*& p, bool* out) {
  if (std::memcmp(p, "true", 4) == 0) {
    *out = true;
    p += 4;
    return true;
  }
  if (std::memcmp(p, "false", 5) == 0) {
    *out = false;
    p += 5;
    return true;
  }
  return false;
}

// Reads the value of a field for ConvertMember straight off the page, at
// p (after its member's colon), and advances p past it; each read gives
// false, without an error, for a form it does not know.
struct DirectReader {
  const char*& p;
  const char* end;
  UnescapedTexts& texts;
  [[gnu::always_inline]] bool Int(int64_t* x, Error*) { return DirectInt(p, x); }
  [[gnu::always_inline]] bool Double(double* x, Error*) { return DirectDouble(p, end, x); }
  [[gnu::always_inline]] bool Bool(bool* x, Error*) { return DirectBool(p, x); }
  [[gnu::always_inline]] bool Text(std::string_view* s, bool* in_page, Error*) {
    return DirectText(p, end, texts, s, in_page);
  }
};

// The record at p (its '['), in the service's form, into `out`; p then
// lies past its ']'. Fields may have been put into `out` when it returns
// false.
template <class Out>
[[gnu::always_inline]] inline bool DirectRecord(const char*& pp, const char* end, Column* cols,
                                                size_t ncols, UnescapedTexts& texts, Out& out) {
  const char* p = pp;
  if (p >= end || *p != '[') return false;
  ++p;
  Error err;  // of a conversion; the parser gives it again
  for (size_t i = 0; i < ncols; ++i) {
    if (i != 0) {
      if (*p != ',') return false;
      ++p;
    }
    if (p[0] != '{' || p[1] != '"') return false;
    p += 2;
    Column& col = cols[i];
    if (IsColumnKey(col, p)) [[likely]] {
      p += col.key_size;
      if (*p != ':') return false;
      ++p;
      DirectReader reader{p, end, texts};
      if (!ConvertMember(col, reader, out, i, &err)) return false;
      if (*p != '}') return false;
      ++p;
    } else if (std::memcmp(p, "isNull\":true}", 13) == 0) {
      out.Null(i);
      p += 13;
    } else {
      return false;
    }
    // Every byte read so far lies on the page, and so does the next.
    if (p >= end) return false;
  }
  if (*p != ']') return false;
  ++p;
  if (p >= end) return false;
  pp = p;
  return true;
}

// The writer of a column converted as `conv` into a field of `target`.
ColumnWriter WriterFor(CellConv conv, const sqlutil::ColumnSink::Column& target) {
  using To = ColumnWriter::To;
  To to = To::kSink;
  data::FieldType want = data::FieldType::kUnknown;
  switch (conv) {
    case CellConv::kInt16:
      to = To::kInt16;
      want = data::FieldType::kInt16;
      break;
    case CellConv::kInt32:
      to = To::kInt32;
      want = data::FieldType::kInt32;
      break;
    case CellConv::kInt64:
      to = To::kInt64;
      want = data::FieldType::kInt64;
      break;
    case CellConv::kFloat64:
    case CellConv::kNumeric:
      to = To::kFloat64;
      want = data::FieldType::kFloat64;
      break;
    case CellConv::kBool:
      to = To::kBool;
      want = data::FieldType::kBool;
      break;
    case CellConv::kEpochLong:
    case CellConv::kEpochDouble:
    case CellConv::kEpochNumeric:
    case CellConv::kClock:
    case CellConv::kClockTz:
    case CellConv::kTimestamp:
    case CellConv::kTimestampTz:
      to = To::kTime;
      want = data::FieldType::kTime;
      break;
    case CellConv::kDate:
    case CellConv::kText:
      to = To::kString;
      want = data::FieldType::kString;
      break;
    case CellConv::kNoTypeName:
    case CellConv::kUnsupported:
      break;
  }
  if (target.vector == nullptr || to == To::kSink || data::NonNullableType(target.type) != want) {
    return ColumnWriter{};
  }
  return ColumnWriter{to, data::IsNullable(target.type), target.vector};
}

// Rows a batch of the columnar path decodes at most.
constexpr int64_t kBatchRows = 1024;

// Idle parsers, at most kMaxIdleParsers of them.
constexpr size_t kMaxIdleParsers = 2;
std::mutex parser_pool_mu;
std::vector<std::unique_ptr<od::parser>>& ParserPool() {
  static auto* pool = new std::vector<std::unique_ptr<od::parser>>();
  return *pool;
}

// The count of a page that ends with its "TotalNumRows" member, read off
// the page's last bytes: the service puts that member after the records,
// where the one-pass decode only gets once every record is read. A
// string value cannot hold the unescaped key, and nothing but the root
// object's last member can stand right before the final brace, so a match
// is that member; -1 when the page does not end that way.
int64_t TrailingTotalRows(std::string_view body) {
  size_t end = body.size();
  auto skip_space = [&] {
    while (end > 0 && IsSpace(body[end - 1])) --end;
  };
  auto take = [&](std::string_view text) {
    skip_space();
    if (end < text.size() || body.substr(end - text.size(), text.size()) != text) return false;
    end -= text.size();
    return true;
  };
  if (!take("}")) return -1;
  skip_space();
  const size_t digits_end = end;
  while (end > 0 && body[end - 1] >= '0' && body[end - 1] <= '9') --end;
  const std::string_view digits = body.substr(end, digits_end - end);
  if (digits.empty()) return -1;
  if (!take(":") || !take("\"TotalNumRows\"")) return -1;
  skip_space();
  if (end == 0 || (body[end - 1] != ',' && body[end - 1] != '{')) return -1;
  int64_t n = -1;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) return -1;
  return n;
}

}  // namespace

PageDecoder::PageDecoder() {
  {
    std::lock_guard<std::mutex> l(parser_pool_mu);
    auto& pool = ParserPool();
    if (!pool.empty()) {
      parser_ = std::move(pool.back());
      pool.pop_back();
    }
  }
  if (!parser_) parser_ = std::make_unique<od::parser>();
}

PageDecoder::~PageDecoder() {
  // The document refers to the parser; it goes first.
  doc_ = od::document();
  std::lock_guard<std::mutex> l(parser_pool_mu);
  auto& pool = ParserPool();
  if (pool.size() < kMaxIdleParsers) pool.push_back(std::move(parser_));
}

// Out of line and cold: the record loops that call it keep their hot code
// together.
[[gnu::cold]] [[gnu::noinline]] Error PageDecoder::Fail(Error err) {
  error_ = err;
  has_records_ = false;
  direct_ = nullptr;
  return err;
}

[[gnu::cold]] [[gnu::noinline]] Error PageDecoder::Fail(simdjson::error_code code) {
  return Fail(PageError(code));
}

Error PageDecoder::ReadColumns(od::value v) {
  od::array arr;
  if (auto e = v.get_array().get(arr)) return Fail(e);
  std::vector<Column> cols;
  for (auto item : arr) {
    od::object obj;
    if (auto e = item.get_object().get(obj)) return Fail(e);
    Column col;
    for (auto m : obj) {
      od::field f;
      if (auto e = std::move(m).get(f)) return Fail(e);
      od::raw_json_string key = f.key();
      od::value val = f.value();
      if (key.unsafe_is_equal("name")) {
        std::string_view s;
        if (auto e = val.get_string().get(s)) return Fail(e);
        col.name.assign(s);
      } else if (key.unsafe_is_equal("typeName")) {
        bool is_null = false;
        if (auto e = val.is_null().get(is_null)) return Fail(e);
        if (!is_null) {
          std::string_view s;
          if (auto e = val.get_string().get(s)) return Fail(e);
          col.type_name.emplace(s);
        }
      } else if (key.unsafe_is_equal("nullable")) {
        int64_t n = 0;
        if (auto e = val.get_int64().get(n)) return Fail(e);
        col.nullable = static_cast<int32_t>(n);
      }
    }
    if (col.type_name) col.upper_type = UpperType(*col.type_name);
    col.conv = ConvFor(col.upper_type, col.name);
    col.member = RequiredMember(col.conv);
    SetKeyWords(col);
    cols.push_back(std::move(col));
  }
  // Each page of a result may repeat the metadata; what earlier pages
  // clamped still needs telling.
  for (size_t i = 0; i < cols.size() && i < columns_.size(); ++i) {
    if (cols[i].name == columns_[i].name) cols[i].clamped = columns_[i].clamped;
  }
  columns_ = std::move(cols);
  return nullptr;
}

Error PageDecoder::StartRecords(od::value v) {
  const char* open = v.raw_json_token().data();
  if (auto e = v.get_array().get(records_)) return Fail(e);
  if (auto e = records_.begin().get(it_)) return Fail(e);
  if (auto e = records_.end().get(end_)) return Fail(e);
  has_records_ = true;
  direct_records_ = 0;
  if (!parser_only_ && *open == '[') {
    if (open + 1 < end_of_page_ && open[1] == ']') {
      has_records_ = false;
    } else {
      direct_ = open + 1;
    }
  }
  return nullptr;
}

bool PageDecoder::AtRecordsEnd() const {
  return !has_records_ || (direct_ == nullptr && it_ == end_);
}

Error PageDecoder::LeaveDirectReading() {
  direct_ = nullptr;
  for (int64_t k = 0; k < direct_records_; ++k) {
    if (it_ == end_)
      return Fail(Error::New("decoding GetStatementResult page: records out of step"));
    od::value record;
    if (auto e = (*it_).get(record)) return Fail(e);
    ++it_;
  }
  return nullptr;
}

template <class Out>
Error PageDecoder::NextRecord(Out& out, bool* got) {
  *got = false;
  if (direct_ != nullptr) {
    const char* p = direct_;
    if (DirectRecord(p, end_of_page_, columns_.data(), columns_.size(), unescaped_, out))
        [[likely]] {
      ++direct_records_;
      *got = true;
      if (*p == ',') {
        direct_ = p + 1;
      } else if (*p == ']') {
        direct_ = nullptr;
        has_records_ = false;
      } else {
        // Not a record's separator: the parser tells what follows (no
        // record is read directly at the page's end).
        direct_ = end_of_page_;
      }
      return nullptr;
    }
    out.Restart();
    VT_RETURN_IF_ERROR(LeaveDirectReading());
  }
  if (it_ == end_) {
    has_records_ = false;
    return nullptr;
  }
  od::value record;
  if (auto e = (*it_).get(record)) return Fail(e);
  if (Error err = DecodeRecord(record, columns_.data(), columns_.size(), out)) return Fail(err);
  ++it_;
  *got = true;
  return nullptr;
}

Error PageDecoder::Open(std::string body) {
  error_ = nullptr;
  has_records_ = false;
  next_token_.clear();
  total_rows_ = -1;
  direct_ = nullptr;
  body_ = std::move(body);
  if (body_.capacity() - body_.size() < simdjson::SIMDJSON_PADDING) {
    body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
  }
  end_of_page_ = body_.data() + body_.size();
  unescaped_.size = 0;
  unescaped_.page_size = body_.size();
  // Pages of one result differ a little in size; room for a quarter more
  // spares a new (and freshly faulted-in) buffer for each larger page.
  if (parser_->capacity() < body_.size()) {
    if (auto e = parser_->allocate(body_.size() + body_.size() / 4)) return Fail(e);
  }
  if (auto e =
          parser_
              ->iterate(simdjson::padded_string_view(body_.data(), body_.size(), body_.capacity()))
              .get(doc_)) {
    return Fail(e);
  }
  od::object root;
  if (auto e = doc_.get_object().get(root)) return Fail(e);
  bool have_columns = false, have_token = false, records_seen = false;
  for (auto m : root) {
    od::field f;
    if (auto e = std::move(m).get(f)) return Fail(e);
    od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("ColumnMetadata")) {
      // The pages of a result repeat the same metadata: bytes equal to the
      // last metadata read give the same columns, and the value is left to
      // the member loop to step over.
      od::value val = f.value();
      const std::string_view start = val.raw_json_token();
      const size_t room = body_.size() - static_cast<size_t>(start.data() - body_.data());
      if (columns_json_.empty() || room < columns_json_.size() ||
          std::memcmp(start.data(), columns_json_.data(), columns_json_.size()) != 0) {
        columns_json_.clear();
        VT_RETURN_IF_ERROR(ReadColumns(val));
        const char* end = nullptr;
        if (doc_.current_location().get(end) == simdjson::SUCCESS && end > start.data()) {
          columns_json_.assign(start.data(), static_cast<size_t>(end - start.data()));
        }
      }
      have_columns = true;
    } else if (key.unsafe_is_equal("NextToken")) {
      od::value val = f.value();
      bool is_null = false;
      if (auto e = val.is_null().get(is_null)) return Fail(e);
      if (!is_null) {
        std::string_view s;
        if (auto e = val.get_string().get(s)) return Fail(e);
        next_token_.assign(s);
      }
      have_token = true;
    } else if (key.unsafe_is_equal("TotalNumRows")) {
      // Only a hint for reserving room: anything but a count is ignored.
      int64_t total = -1;
      if (f.value().get_int64().get(total) == simdjson::SUCCESS && total >= 0) {
        total_rows_ = total;
      }
    } else if (key.unsafe_is_equal("Records")) {
      records_seen = true;
      // The usual member order (metadata, token, records) is decoded in one
      // pass; otherwise the records are left for a second pass, once the
      // rest of the page is known.
      if (have_columns && have_token) {
        if (total_rows_ < 0) total_rows_ = TrailingTotalRows(body_);
        return StartRecords(f.value());
      }
    }
  }
  if (!records_seen) return nullptr;
  doc_.rewind();
  od::value records;
  if (auto e = doc_.find_field("Records").get(records)) return Fail(e);
  return StartRecords(records);
}

std::string PageDecoder::TakeBody() {
  has_records_ = false;
  direct_ = nullptr;
  doc_ = od::document();
  return std::move(body_);
}

Result<bool> PageDecoder::Next(std::span<Cell> cells) {
  if (error_) return error_;
  if (!has_records_) return false;
  CellsOut out{cells.data()};
  bool got = false;
  if (Error err = NextRecord(out, &got)) return err;
  return got;
}

void PageDecoder::BindWriters(sqlutil::ColumnSink& sink) {
  std::span<const sqlutil::ColumnSink::Column> targets = sink.columns();
  writers_.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    writers_[i] = i < targets.size() ? WriterFor(columns_[i].conv, targets[i]) : ColumnWriter{};
  }
}

Result<int64_t> PageDecoder::DecodeInto(sqlutil::ColumnSink& sink, int64_t max_rows,
                                        Error* sink_error) {
  if (error_) return error_;
  BindWriters(sink);
  ColumnsOut out{writers_.data(), &deferred_, &deferred_columns_};
  int64_t n = 0;
  while (n < max_rows && has_records_) {
    // Only when a record follows: a batch grows columns whose reserved room
    // is used up, which would reallocate a column that holds every row of
    // the result already.
    if (AtRecordsEnd()) {
      has_records_ = false;
      break;
    }
    // The direct columns grow by a batch of rows, within the room they
    // have reserved where they have any, and shrink to the rows decoded.
    int64_t batch = std::min<int64_t>(max_rows - n, kBatchRows);
    for (ColumnWriter& w : writers_) {
      if (w.to == ColumnWriter::To::kSink) continue;
      size_t cap = 0;
      LengthAndCapacity(w, &w.base, &cap);
      if (cap > w.base) batch = std::min<int64_t>(batch, static_cast<int64_t>(cap - w.base));
    }
    for (const ColumnWriter& w : writers_) {
      if (w.to != ColumnWriter::To::kSink) ResizeColumn(w, w.base + batch);
    }
    int64_t r = 0;
    auto end_batch = [&] {
      for (const ColumnWriter& w : writers_) {
        if (w.to != ColumnWriter::To::kSink) ResizeColumn(w, w.base + r);
      }
      n += r;
    };
    for (; r < batch && has_records_; ++r) {
      deferred_.clear();
      deferred_columns_.clear();
      out.row = static_cast<size_t>(r);
      bool got = false;
      if (Error err = NextRecord(out, &got)) {
        end_batch();
        return err;
      }
      if (!got) break;
      for (size_t k = 0; k < deferred_.size(); ++k) {
        const ColumnWriter& w = writers_[deferred_columns_[k]];
        // A direct column's value that the sink appends: the column is
        // given its length up to this row for it, then the batch's again.
        const bool direct = w.to != ColumnWriter::To::kSink;
        if (direct) ResizeColumn(w, w.base + r);
        Error err = sink.AppendCell(deferred_columns_[k], deferred_[k]);
        if (direct) ResizeColumn(w, w.base + batch);
        if (err) {
          end_batch();
          *sink_error = err;
          return n;
        }
      }
    }
    end_batch();
  }
  return n;
}

}  // namespace vt::redshift::driver
