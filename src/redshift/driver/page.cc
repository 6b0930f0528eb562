#include "redshift/driver/page.h"

#include <cstring>
#include <limits>
#include <mutex>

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

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The text of a string value: a view into the page when it has no escape,
// else the parser's unescaped copy.
// *in_page tells which: the page is padded, so a view into it may be read
// a little past its end.
simdjson::error_code StringOf(od::value& v, std::string_view* out, bool* in_page) {
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() && IsSpace(tok.back())) tok.remove_suffix(1);
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return simdjson::INCORRECT_TYPE;
  std::string_view inner = tok.substr(1, tok.size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
    *out = inner;
    *in_page = true;
    return simdjson::SUCCESS;
  }
  *in_page = false;
  return v.get_string().get(*out);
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
// carry: the strings "NaN", "Infinity" and "-Infinity". Anything else
// gives `code` (the error of reading the value as a number).
[[gnu::cold]] [[gnu::noinline]] bool NonFiniteDouble(od::value& v, simdjson::error_code code,
                                                     double* out, Error* err) {
  std::string_view s;
  if (v.get_string().get(s) == simdjson::SUCCESS) {
    if (s == "NaN") {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (s == "Infinity" || s == "-Infinity") {
      *out = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
      return true;
    }
  }
  return JsonFailure(code, err);
}

[[gnu::cold]] [[gnu::noinline]] bool MemberFailure(const Column& col, Error* err) {
  *err = MemberError(col);
  return false;
}

// The cell is written field by field: only its kind and the member that
// kind names are read.
inline void SetInt(Cell& c, int64_t v) {
  c.kind = Cell::Kind::kInt64;
  c.i = v;
}
inline void SetFloat(Cell& c, double v) {
  c.kind = Cell::Kind::kFloat64;
  c.d = v;
}
inline void SetTime(Cell& c, Time v) {
  c.kind = Cell::Kind::kTime;
  c.t = v;
}

// Converts one field whose (first) member is `member` with value `v`:
// false with *err set when it cannot be converted.
inline bool ConvertCell(Column& col, Member member, od::value& v, Cell& cell, Error* err) {
  if (member != col.member) [[unlikely]] {
    if (member == Member::kIsNull) {
      bool null = false;
      if (auto e = v.get_bool().get(null)) return JsonFailure(e, err);
      if (null) {
        cell.kind = Cell::Kind::kNull;
        return true;
      }
    }
    return MemberFailure(col, err);
  }
  switch (col.conv) {
    case CellConv::kInt64:
    case CellConv::kInt32:
    case CellConv::kInt16:
    case CellConv::kEpochLong: {
      int64_t x = 0;
      if (auto e = v.get_int64().get(x)) return JsonFailure(e, err);
      switch (col.conv) {
        case CellConv::kInt32:
          SetInt(cell, static_cast<int32_t>(x));
          break;
        case CellConv::kInt16:
          SetInt(cell, static_cast<int16_t>(x));
          break;
        case CellConv::kEpochLong:
          SetTime(cell, EpochSeconds(x, &col.clamped));
          break;
        default:
          SetInt(cell, x);
      }
      return true;
    }
    case CellConv::kFloat64:
    case CellConv::kEpochDouble: {
      double x = 0;
      if (auto e = v.get_double().get(x)) [[unlikely]] {
        if (!NonFiniteDouble(v, e, &x, err)) return false;
      }
      if (col.conv == CellConv::kFloat64) {
        SetFloat(cell, x);
      } else {
        SetTime(cell, EpochSeconds(TruncateToInt64(x), &col.clamped));
      }
      return true;
    }
    case CellConv::kBool: {
      bool x = false;
      if (auto e = v.get_bool().get(x)) return JsonFailure(e, err);
      cell.kind = Cell::Kind::kBool;
      cell.b = x;
      return true;
    }
    default:
      break;
  }
  std::string_view s;
  bool in_page = false;
  if (auto e = StringOf(v, &s, &in_page)) return JsonFailure(e, err);
  if (col.conv == CellConv::kText) {
    cell.kind = Cell::Kind::kString;
    cell.s = s;
    return true;
  }
  if (col.conv == CellConv::kTimestamp || col.conv == CellConv::kTimestampTz) {
    Time t;
    if (ParseCanonicalTimestamp(s, col.conv == CellConv::kTimestampTz, &t, &col.day, in_page)) {
      SetTime(cell, t);
      return true;
    }
  }
  *err = ConvertText(col, s, cell);
  return !*err;
}

}  // namespace

namespace {

// Idle parsers, at most kMaxIdleParsers of them.
constexpr size_t kMaxIdleParsers = 2;
std::mutex parser_pool_mu;
std::vector<std::unique_ptr<od::parser>>& ParserPool() {
  static auto* pool = new std::vector<std::unique_ptr<od::parser>>();
  return *pool;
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

Error PageDecoder::Fail(Error err) {
  error_ = err;
  has_records_ = false;
  return err;
}

Error PageDecoder::Fail(simdjson::error_code code) { return Fail(PageError(code)); }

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
  if (auto e = v.get_array().get(records_)) return Fail(e);
  if (auto e = records_.begin().get(it_)) return Fail(e);
  if (auto e = records_.end().get(end_)) return Fail(e);
  has_records_ = true;
  return nullptr;
}

Error PageDecoder::Open(std::string body) {
  error_ = nullptr;
  has_records_ = false;
  next_token_.clear();
  total_rows_ = -1;
  body_ = std::move(body);
  if (body_.capacity() - body_.size() < simdjson::SIMDJSON_PADDING) {
    body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
  }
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
      VT_RETURN_IF_ERROR(ReadColumns(f.value()));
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
      if (have_columns && have_token) return StartRecords(f.value());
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
  doc_ = od::document();
  return std::move(body_);
}

Result<bool> PageDecoder::Next(std::span<Cell> cells) {
  if (error_) return error_;
  if (!has_records_) return false;
  if (it_ == end_) {
    has_records_ = false;
    return false;
  }
  od::value record;
  if (auto e = (*it_).get(record)) return Fail(e);
  if (Error err = DecodeRecord(record, cells)) return Fail(err);
  ++it_;
  return true;
}

Error PageDecoder::DecodeRecord(od::value record, std::span<Cell> cells) {
  od::array fields;
  if (auto e = record.get_array().get(fields)) return PageError(e);
  const size_t ncols = columns_.size();
  Column* cols = columns_.data();
  size_t i = 0;
  Error err;
  for (auto item : fields) {
    od::value fv;
    if (auto e = std::move(item).get(fv)) return PageError(e);
    if (i >= ncols) [[unlikely]] {
      return Errorf("record has more fields than the %d result columns", ncols);
    }
    Column& col = cols[i];
    Cell& cell = cells[i];
    ++i;
    od::object obj;
    if (auto e = fv.get_object().get(obj)) return PageError(e);
    bool first = true;
    for (auto m : obj) {
      // Only the first member counts; any further ones are skipped.
      if (!first) continue;
      first = false;
      od::field f;
      if (auto e = std::move(m).get(f)) return PageError(e);
      od::value v = f.value();
      if (!ConvertCell(col, MemberOf(f.key()), v, cell, &err)) [[unlikely]] {
        return err;
      }
    }
    if (first) [[unlikely]] {
      return MemberError(col);  // a field object without any member
    }
  }
  if (i != ncols) return Errorf("record has %d fields, want %d", i, ncols);
  return nullptr;
}

}  // namespace vt::redshift::driver
