#include "redshift/driver/page.h"

#include <cstring>
#include <mutex>

#include "core/format.h"

namespace vt::redshift::driver {

namespace od = simdjson::ondemand;
using sqlutil::Cell;

namespace {

Error PageError(simdjson::error_code code) {
  return Errorf("decoding GetStatementResult page: %s", simdjson::error_message(code));
}

// The member a raw key (the bytes after its opening quote) names.
Member MemberOf(od::raw_json_string key) {
  const char* k = key.raw();
  switch (k[0]) {
    case 'i':
      return key.unsafe_is_equal("isNull") ? Member::kIsNull : Member::kOther;
    case 'l':
      return key.unsafe_is_equal("longValue") ? Member::kLong : Member::kOther;
    case 'd':
      return key.unsafe_is_equal("doubleValue") ? Member::kDouble : Member::kOther;
    case 's':
      return key.unsafe_is_equal("stringValue") ? Member::kString : Member::kOther;
    case 'b':
      return key.unsafe_is_equal("booleanValue") ? Member::kBoolean : Member::kOther;
    default:
      return Member::kOther;
  }
}

bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The text of a string value: a view into the page when it has no escape,
// else the parser's unescaped copy.
simdjson::error_code StringOf(od::value& v, std::string_view* out) {
  std::string_view tok = v.raw_json_token();
  while (!tok.empty() && IsSpace(tok.back())) tok.remove_suffix(1);
  if (tok.size() < 2 || tok.front() != '"' || tok.back() != '"') return simdjson::INCORRECT_TYPE;
  std::string_view inner = tok.substr(1, tok.size() - 2);
  if (std::memchr(inner.data(), '\\', inner.size()) == nullptr) {
    *out = inner;
    return simdjson::SUCCESS;
  }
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
[[gnu::noinline]] Error ConvertText(const Column& col, std::string_view s, Cell& cell) {
  switch (col.conv) {
    case CellConv::kNumeric:
    case CellConv::kEpochNumeric: {
      VT_ASSIGN_OR_RETURN(double x, ParseFloat64(s));
      cell = col.conv == CellConv::kNumeric ? Cell::Float(x)
                                            : Cell::Timestamp(EpochSeconds(TruncateToInt64(x)));
      return nullptr;
    }
    case CellConv::kDate: {
      VT_ASSIGN_OR_RETURN(Time t, ParseDate(s));
      cell = Cell::Timestamp(t);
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
      VT_ASSIGN_OR_RETURN(Time t, ParseTimestamp(s, col.conv == CellConv::kTimestampTz));
      cell = Cell::Timestamp(t);
      return nullptr;
    }
    default:
      return MemberError(col);
  }
}

// Converts one field whose (first) member is `member` with value `v`.
inline Error ConvertCell(const Column& col, Member member, od::value& v, Cell& cell) {
  if (member != col.member) {
    if (member == Member::kIsNull) {
      bool null = false;
      if (auto e = v.get_bool().get(null)) return PageError(e);
      if (null) {
        cell = Cell::Null();
        return nullptr;
      }
    }
    return MemberError(col);
  }
  switch (col.conv) {
    case CellConv::kInt64: {
      int64_t x = 0;
      if (auto e = v.get_int64().get(x)) return PageError(e);
      cell = Cell::Int(x);
      return nullptr;
    }
    case CellConv::kInt32:
    case CellConv::kInt16:
    case CellConv::kEpochLong: {
      int64_t x = 0;
      if (auto e = v.get_int64().get(x)) return PageError(e);
      if (col.conv == CellConv::kInt32) {
        cell = Cell::Int(static_cast<int32_t>(x));
      } else if (col.conv == CellConv::kInt16) {
        cell = Cell::Int(static_cast<int16_t>(x));
      } else {
        cell = Cell::Timestamp(EpochSeconds(x));
      }
      return nullptr;
    }
    case CellConv::kFloat64:
    case CellConv::kEpochDouble: {
      double x = 0;
      if (auto e = v.get_double().get(x)) return PageError(e);
      cell = col.conv == CellConv::kFloat64 ? Cell::Float(x)
                                            : Cell::Timestamp(EpochSeconds(TruncateToInt64(x)));
      return nullptr;
    }
    case CellConv::kBool: {
      bool x = false;
      if (auto e = v.get_bool().get(x)) return PageError(e);
      cell = Cell::Bool(x);
      return nullptr;
    }
    default:
      break;
  }
  std::string_view s;
  if (auto e = StringOf(v, &s)) return PageError(e);
  if (col.conv == CellConv::kText) {
    cell = Cell::String(s);
    return nullptr;
  }
  if (col.conv == CellConv::kTimestamp || col.conv == CellConv::kTimestampTz) {
    Time t;
    if (ParseCanonicalTimestamp(s, col.conv == CellConv::kTimestampTz, &t)) {
      cell = Cell::Timestamp(t);
      return nullptr;
    }
  }
  return ConvertText(col, s, cell);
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
  size_t i = 0;
  for (auto item : fields) {
    od::value fv;
    if (auto e = std::move(item).get(fv)) return PageError(e);
    if (i >= ncols) return Errorf("record has more fields than the %d result columns", ncols);
    const Column& col = columns_[i];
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
      Member member = MemberOf(f.key());
      od::value v = f.value();
      VT_RETURN_IF_ERROR(ConvertCell(col, member, v, cell));
    }
    if (first) return MemberError(col);  // a field object without any member
  }
  if (i != ncols) return Errorf("record has %d fields, want %d", i, ncols);
  return nullptr;
}

}  // namespace vt::redshift::driver
