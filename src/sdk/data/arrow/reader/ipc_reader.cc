/*
 * Turns an Arrow IPC file into a table of text values. ReadIpcFile has ParseIpcFile check the
 * framing, maps each schema field to a ColumnType, and then has one BatchReader fill the columns
 * in schema order. That reader's position in the buffer list is shared by all columns, so each
 * ReadColumn must consume exactly the buffers its type has. Buffer sizes are compared with the row
 * count before the value loop starts, which is what lets the loop load fixed-width values without
 * further checks.
 */
#include "sdk/data/arrow/reader/ipc_reader.h"

#include <flatbuffers/flatbuffers.h>

#include <charconv>
#include <cstring>

#include "arrow_ipc_generated.h"
#include "core/encoding.h"
#include "core/format.h"
#include "core/time.h"
#include "sdk/data/arrow/reader/ipc_file.h"

namespace vt::data {
namespace {

// Goes through memcpy, so `p` needs no particular alignment; the caller guarantees sizeof(T)
// readable bytes.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The kind decides the buffer layout: kUtf8 and kBinary have an offsets buffer, kBool packs one
// bit per value, and the rest store `width` bytes per value.
enum class Kind { kInt, kUInt, kFloat, kUtf8, kBinary, kBool, kTimestamp };

struct ColumnType {
  Kind kind;
  int width;  // bytes per value for fixed-width kinds
  std::string name;
};

// The supported types are listed explicitly, and others fail here before a buffer is touched.
// Width 0 marks the types whose values cannot be addressed as i * width. A signed 32-bit integer
// gives {kInt, 4, "int32"}.
Result<ColumnType> TypeOf(const arrowfb::Field& f) {
  switch (f.type_type()) {
    case arrowfb::Type_Int: {
      const auto* t = f.type_as_Int();
      int bits = t->bit_width();
      if (bits != 8 && bits != 16 && bits != 32 && bits != 64)
        return Error::New("bad integer width");
      return ColumnType{t->is_signed() ? Kind::kInt : Kind::kUInt, bits / 8,
                        (t->is_signed() ? "int" : "uint") + std::to_string(bits)};
    }
    case arrowfb::Type_FloatingPoint: {
      auto p = f.type_as_FloatingPoint()->precision();
      if (p == arrowfb::Precision_SINGLE) return ColumnType{Kind::kFloat, 4, "float32"};
      if (p == arrowfb::Precision_DOUBLE) return ColumnType{Kind::kFloat, 8, "float64"};
      return Error::New("unsupported float precision");
    }
    case arrowfb::Type_Utf8:
      return ColumnType{Kind::kUtf8, 0, "utf8"};
    case arrowfb::Type_Binary:
      return ColumnType{Kind::kBinary, 0, "binary"};
    case arrowfb::Type_Bool:
      return ColumnType{Kind::kBool, 0, "bool"};
    case arrowfb::Type_Timestamp:
      if (f.type_as_Timestamp()->unit() != arrowfb::TimeUnit_NANOSECOND) {
        return Error::New("unsupported timestamp unit");
      }
      return ColumnType{Kind::kTimestamp, 8, "timestamp[ns]"};
    default:
      return Error::New("unsupported column type");
  }
}

// Bits are numbered from the least significant end of each byte: i = 10 reads bit 2 of byte 1.
bool Bit(std::string_view bits, int64_t i) {
  return (static_cast<unsigned char>(bits[static_cast<size_t>(i / 8)]) >> (i % 8)) & 1;
}

template <class T>
std::string NumberText(T v) {
  // 64 bytes hold the longest result for the types used here: 20 characters for an integer and 24
  // for a double in shortest form. The error code is therefore not examined. 8-bit integers also
  // come out as numbers, not characters.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, r.ptr);
}

// Only for types with a width above 0; bool, UTF-8 and binary are handled in ReadColumn and must
// not get here.
std::string FixedText(const ColumnType& t, const char* p) {
  switch (t.kind) {
    case Kind::kInt:
      switch (t.width) {
        case 1:
          return NumberText(Load<int8_t>(p));
        case 2:
          return NumberText(Load<int16_t>(p));
        case 4:
          return NumberText(Load<int32_t>(p));
        default:
          return NumberText(Load<int64_t>(p));
      }
    case Kind::kUInt:
      switch (t.width) {
        case 1:
          return NumberText(Load<uint8_t>(p));
        case 2:
          return NumberText(Load<uint16_t>(p));
        case 4:
          return NumberText(Load<uint32_t>(p));
        default:
          return NumberText(Load<uint64_t>(p));
      }
    case Kind::kFloat:
      return t.width == 4 ? NumberText(Load<float>(p)) : NumberText(Load<double>(p));
    // Timestamps are the one fixed-width kind left, stored as signed 64-bit nanoseconds since the
    // Unix epoch.
    default:
      return FormatRFC3339Nano(Time::FromUnixNanos(Load<int64_t>(p)));
  }
}

// Reads one column's values; `next_buffer` walks the batch's buffer list.
class BatchReader {
 public:
  BatchReader(const arrowfb::RecordBatch& batch, std::string_view body) : buffers_(batch, body) {}

  Result<std::string_view> NextBuffer() { return buffers_.Next(); }

  Error ReadColumn(const ColumnType& t, int64_t rows, int64_t null_count, IpcColumn& col) {
    // The validity buffer is taken from the list even when the column has no nulls; leaving it
    // there would make the next call return it as offsets or values.
    VT_ASSIGN_OR_RETURN(std::string_view validity, NextBuffer());
    bool has_validity = null_count > 0;
    // Rounds up to whole bytes: 9 rows need 2. The caller has already bounded `rows` by the body
    // size, so the addition cannot overflow.
    size_t bitmap_bytes = static_cast<size_t>((rows + 7) / 8);
    if (has_validity && validity.size() < bitmap_bytes)
      return Error::New("validity buffer too short");
    std::string_view offsets;
    if (t.kind == Kind::kUtf8 || t.kind == Kind::kBinary) {
      VT_ASSIGN_OR_RETURN(offsets, NextBuffer());
      // There is one more offset than there are rows, since value i spans offsets i to i + 1: 3
      // rows need 4 offsets, or 16 bytes. Dividing the buffer size avoids overflow in a
      // multiplication.
      if (offsets.size() / 4 < static_cast<size_t>(rows) + 1)
        return Error::New("offsets buffer too short");
    }
    VT_ASSIGN_OR_RETURN(std::string_view values, NextBuffer());
    if (t.kind == Kind::kBool && values.size() < bitmap_bytes)
      return Error::New("bool buffer too short");
    if (t.width > 0 && values.size() / static_cast<size_t>(t.width) < static_cast<size_t>(rows)) {
      return Error::New("values buffer too short");
    }
    col.values.reserve(static_cast<size_t>(rows));
    for (int64_t i = 0; i < rows; ++i) {
      // Null slots are skipped before their contents are looked at, so offsets or values stored
      // beneath a null are not examined.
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
        // Offsets come from the input and are checked per value. Equal offsets are valid and give
        // an empty string, which is distinct from a null.
        if (from < 0 || to < from || static_cast<size_t>(to) > values.size()) {
          return Error::New("bad value offsets");
        }
        std::string_view v =
            values.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
        if (t.kind == Kind::kUtf8) {
          col.values.emplace_back(std::string(v));
        } else {
          col.values.emplace_back(HexEncode(v));
        }
      }
    }
    return nullptr;
  }

 private:
  BatchBuffers buffers_;
};

}  // namespace

Result<IpcTable> ReadIpcFile(std::string_view s) {
  VT_ASSIGN_OR_RETURN(IpcFileView file, ParseIpcFile(s));
  const arrowfb::Schema* schema = file.schema;

  IpcTable table;
  table.metadata = KeyValues(schema->custom_metadata());
  // Runs parallel to table.columns; entry i describes how to read column i.
  std::vector<ColumnType> types;
  if (schema->fields() != nullptr) {
    for (const arrowfb::Field* f : *schema->fields()) {
      VT_ASSIGN_OR_RETURN(ColumnType t, TypeOf(*f));
      IpcColumn col;
      col.name = f->name() ? f->name()->str() : "";
      col.type = t.name;
      col.nullable = f->nullable();
      col.metadata = KeyValues(f->custom_metadata());
      table.columns.push_back(std::move(col));
      types.push_back(std::move(t));
    }
  }

  const arrowfb::RecordBatch* batch = file.batch;
  // A file with a schema but no batch is valid: the columns keep their names and types, with no
  // values and a row count of 0.
  if (batch == nullptr) return table;
  const int64_t body_len = static_cast<int64_t>(file.body.size());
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
  BatchReader reader(*batch, file.body);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const arrowfb::FieldNode* node = nodes->Get(static_cast<flatbuffers::uoffset_t>(i));
    // All columns must have the batch's row count. The null count is also bounded by it, so a
    // column of 0 rows cannot claim nulls.
    if (node->length() != table.num_rows || node->null_count() < 0 ||
        node->null_count() > node->length()) {
      return Error::New("bad field node");
    }
    // ReadColumn may already have appended some values when it fails; the partly filled table is
    // dropped with the error.
    if (Error err =
            reader.ReadColumn(types[i], node->length(), node->null_count(), table.columns[i])) {
      return Errorf("column %d: %w", static_cast<int>(i), err);
    }
  }
  return table;
}

}  // namespace vt::data
