#include "sdk/data/arrow/reader/ipc_reader.h"

#include <flatbuffers/flatbuffers.h>

#include <charconv>
#include <cstring>
#include <ctime>

#include "arrow_ipc_generated.h"
#include "core/format.h"

namespace vt::data {
namespace {

constexpr std::string_view kMagic("ARROW1\0\0", 8);
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The framing of one encapsulated message at `at`: its verified flatbuffer
// and the size of marker, length and metadata.
Result<std::pair<const arrowfb::Message*, size_t>> ReadMessage(std::string_view s, size_t at) {
  if (at % 8 != 0 || at > s.size() || s.size() - at < 8) {
    return Error::New("message offset out of range");
  }
  if (Load<uint32_t>(s.data() + at) != kContinuation) return Error::New("missing continuation marker");
  int32_t len = Load<int32_t>(s.data() + at + 4);
  if (len <= 0 || static_cast<size_t>(len) > s.size() - at - 8) {
    return Error::New("bad message metadata length");
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at + 8);
  flatbuffers::Verifier v(p, static_cast<size_t>(len));
  if (!v.VerifyBuffer<arrowfb::Message>(nullptr)) return Error::New("message metadata does not verify");
  return std::make_pair(flatbuffers::GetRoot<arrowfb::Message>(p), 8 + static_cast<size_t>(len));
}

std::vector<std::pair<std::string, std::string>> Metadata(
    const flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>* kv) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kv == nullptr) return out;
  for (const auto* e : *kv) {
    out.emplace_back(e->key() ? e->key()->str() : "", e->value() ? e->value()->str() : "");
  }
  return out;
}

enum class Kind { kInt, kUInt, kFloat, kUtf8, kBinary, kBool, kTimestamp };

struct ColumnType {
  Kind kind;
  int width;  // bytes per value for fixed-width kinds
  std::string name;
};

Result<ColumnType> TypeOf(const arrowfb::Field& f) {
  switch (f.type_type()) {
    case arrowfb::Type_Int: {
      const auto* t = f.type_as_Int();
      int bits = t->bit_width();
      if (bits != 8 && bits != 16 && bits != 32 && bits != 64) return Error::New("bad integer width");
      return ColumnType{t->is_signed() ? Kind::kInt : Kind::kUInt, bits / 8,
                        (t->is_signed() ? "int" : "uint") + std::to_string(bits)};
    }
    case arrowfb::Type_FloatingPoint: {
      auto p = f.type_as_FloatingPoint()->precision();
      if (p == arrowfb::Precision_SINGLE) return ColumnType{Kind::kFloat, 4, "float32"};
      if (p == arrowfb::Precision_DOUBLE) return ColumnType{Kind::kFloat, 8, "float64"};
      return Error::New("unsupported float precision");
    }
    case arrowfb::Type_Utf8: return ColumnType{Kind::kUtf8, 0, "utf8"};
    case arrowfb::Type_Binary: return ColumnType{Kind::kBinary, 0, "binary"};
    case arrowfb::Type_Bool: return ColumnType{Kind::kBool, 0, "bool"};
    case arrowfb::Type_Timestamp:
      if (f.type_as_Timestamp()->unit() != arrowfb::TimeUnit_NANOSECOND) {
        return Error::New("unsupported timestamp unit");
      }
      return ColumnType{Kind::kTimestamp, 8, "timestamp[ns]"};
    default: return Error::New("unsupported column type");
  }
}

bool Bit(std::string_view bits, int64_t i) {
  return (static_cast<unsigned char>(bits[static_cast<size_t>(i / 8)]) >> (i % 8)) & 1;
}

template <class T>
std::string NumberText(T v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

std::string TimestampText(int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::to_string(ns);
  char buf[80];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(frac));
  return buf;
}

std::string FixedText(const ColumnType& t, const char* p) {
  switch (t.kind) {
    case Kind::kInt:
      switch (t.width) {
        case 1: return NumberText(Load<int8_t>(p));
        case 2: return NumberText(Load<int16_t>(p));
        case 4: return NumberText(Load<int32_t>(p));
        default: return NumberText(Load<int64_t>(p));
      }
    case Kind::kUInt:
      switch (t.width) {
        case 1: return NumberText(Load<uint8_t>(p));
        case 2: return NumberText(Load<uint16_t>(p));
        case 4: return NumberText(Load<uint32_t>(p));
        default: return NumberText(Load<uint64_t>(p));
      }
    case Kind::kFloat: return t.width == 4 ? NumberText(Load<float>(p)) : NumberText(Load<double>(p));
    default: return TimestampText(Load<int64_t>(p));
  }
}

// Reads one column's values; `next_buffer` walks the batch's buffer list.
class BatchReader {
 public:
  BatchReader(const arrowfb::RecordBatch& batch, std::string_view body) : batch_(batch), body_(body) {}

  Result<std::string_view> NextBuffer() {
    const auto* buffers = batch_.buffers();
    if (buffers == nullptr || next_ >= buffers->size()) return Error::New("too few buffers");
    const arrowfb::Buffer* b = buffers->Get(next_++);
    if (b->offset() < 0 || b->length() < 0 || static_cast<uint64_t>(b->offset()) > body_.size() ||
        static_cast<uint64_t>(b->length()) > body_.size() - static_cast<uint64_t>(b->offset())) {
      return Error::New("buffer outside the body");
    }
    return body_.substr(static_cast<size_t>(b->offset()), static_cast<size_t>(b->length()));
  }

  Error ReadColumn(const ColumnType& t, int64_t rows, int64_t null_count, IpcColumn& col) {
    VT_ASSIGN_OR_RETURN(std::string_view validity, NextBuffer());
    bool has_validity = null_count > 0;
    size_t bitmap_bytes = static_cast<size_t>((rows + 7) / 8);
    if (has_validity && validity.size() < bitmap_bytes) return Error::New("validity buffer too short");
    std::string_view offsets;
    if (t.kind == Kind::kUtf8 || t.kind == Kind::kBinary) {
      VT_ASSIGN_OR_RETURN(offsets, NextBuffer());
      if (offsets.size() / 4 < static_cast<size_t>(rows) + 1) return Error::New("offsets buffer too short");
    }
    VT_ASSIGN_OR_RETURN(std::string_view values, NextBuffer());
    if (t.kind == Kind::kBool && values.size() < bitmap_bytes) return Error::New("bool buffer too short");
    if (t.width > 0 && values.size() / static_cast<size_t>(t.width) < static_cast<size_t>(rows)) {
      return Error::New("values buffer too short");
    }
    col.values.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      if (has_validity && !Bit(validity, i)) {
        col.values.emplace_back(std::nullopt);
        continue;
      }
      if (t.kind == Kind::kBool) {
        col.values.emplace_back(Bit(values, i) ? "true" : "false");
      } else if (t.width > 0) {
        col.values.emplace_back(FixedText(t, values.data() + i * t.width));
      } else {
        int32_t from = Load<int32_t>(offsets.data() + i * 4);
        int32_t to = Load<int32_t>(offsets.data() + (i + 1) * 4);
        if (from < 0 || to < from || static_cast<size_t>(to) > values.size()) {
          return Error::New("bad value offsets");
        }
        std::string_view v = values.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
        if (t.kind == Kind::kUtf8) {
          col.values.emplace_back(std::string(v));
        } else {
          static constexpr char kHex[] = "0123456789abcdef";
          std::string hex;
          for (unsigned char c : v) hex += {kHex[c >> 4], kHex[c & 15]};
          col.values.emplace_back(std::move(hex));
        }
      }
    }
    return nullptr;
  }

 private:
  const arrowfb::RecordBatch& batch_;
  std::string_view body_;
  flatbuffers::uoffset_t next_ = 0;
};

}  // namespace

Result<IpcTable> ReadIpcFile(std::string_view s) {
  if (s.size() < kMagic.size() + 10 || s.substr(0, 8) != kMagic) return Error::New("not an Arrow IPC file");
  if (s.substr(s.size() - 6) != "ARROW1") return Error::New("truncated Arrow IPC file");
  int32_t footer_len = Load<int32_t>(s.data() + s.size() - 10);
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > s.size() - 10 - kMagic.size()) {
    return Error::New("bad footer length");
  }
  size_t footer_at = s.size() - 10 - static_cast<size_t>(footer_len);
  const auto* fp = reinterpret_cast<const uint8_t*>(s.data() + footer_at);
  flatbuffers::Verifier fv(fp, static_cast<size_t>(footer_len));
  if (!fv.VerifyBuffer<arrowfb::Footer>(nullptr)) return Error::New("footer does not verify");
  const arrowfb::Footer* footer = flatbuffers::GetRoot<arrowfb::Footer>(fp);

  VT_ASSIGN_OR_RETURN(auto schema_msg, ReadMessage(s.substr(0, footer_at), kMagic.size()));
  const arrowfb::Schema* schema = schema_msg.first->header_as_Schema();
  if (schema == nullptr) return Error::New("first message is not a schema");

  IpcTable table;
  table.metadata = Metadata(schema->custom_metadata());
  std::vector<ColumnType> types;
  if (schema->fields() != nullptr) {
    for (const arrowfb::Field* f : *schema->fields()) {
      VT_ASSIGN_OR_RETURN(ColumnType t, TypeOf(*f));
      IpcColumn col;
      col.name = f->name() ? f->name()->str() : "";
      col.type = t.name;
      col.nullable = f->nullable();
      col.metadata = Metadata(f->custom_metadata());
      table.columns.push_back(std::move(col));
      types.push_back(std::move(t));
    }
  }

  const auto* blocks = footer->record_batches();
  if (blocks == nullptr || blocks->size() == 0) return table;
  if (blocks->size() > 1) return Error::New("more than one record batch");
  const arrowfb::Block* block = blocks->Get(0);
  if (block->offset() < 0 || static_cast<uint64_t>(block->offset()) >= footer_at) {
    return Error::New("record batch outside the file");
  }
  VT_ASSIGN_OR_RETURN(auto batch_msg,
                      ReadMessage(s.substr(0, footer_at), static_cast<size_t>(block->offset())));
  const arrowfb::RecordBatch* batch = batch_msg.first->header_as_RecordBatch();
  if (batch == nullptr) return Error::New("record batch message expected");
  size_t body_at = static_cast<size_t>(block->offset()) + batch_msg.second;
  int64_t body_len = batch_msg.first->body_length();
  if (body_len < 0 || static_cast<uint64_t>(body_len) > footer_at - body_at) {
    return Error::New("record batch body outside the file");
  }
  const auto* nodes = batch->nodes();
  if (nodes == nullptr || nodes->size() != table.columns.size()) {
    return Error::New("field node count does not match the schema");
  }
  table.num_rows = batch->length();
  // Every column needs at least one bit per row, so a larger count cannot
  // be backed by the body (and would overflow the size arithmetic).
  if (table.num_rows < 0 || (!table.columns.empty() && table.num_rows / 8 > body_len)) {
    return Error::New("row count does not fit the record batch body");
  }
  BatchReader reader(*batch, s.substr(body_at, static_cast<size_t>(body_len)));
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const arrowfb::FieldNode* node = nodes->Get(static_cast<flatbuffers::uoffset_t>(i));
    if (node->length() != table.num_rows || node->null_count() < 0 ||
        node->null_count() > node->length()) {
      return Error::New("bad field node");
    }
    if (Error err = reader.ReadColumn(types[i], node->length(), node->null_count(), table.columns[i])) {
      return Errorf("column %d: %w", static_cast<int>(i), err);
    }
  }
  return table;
}

}  // namespace vt::data
