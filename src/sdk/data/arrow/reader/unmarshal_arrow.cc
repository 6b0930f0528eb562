/*
 * Rebuilds a Frame from an Arrow IPC file. UnmarshalArrow first creates the fields from the
 * schema, decoding names, labels, config and frame meta from the key/value metadata, and gives
 * each an empty vector of its type. If there is a batch, it then reads the columns in the same
 * order through one shared BatchBuffers and replaces those vectors. ReadTyped turns the runtime
 * field type into a template argument; below it, ReadBuffers checks sizes against the row count
 * and ReadVector builds the elements. Strings and elements are copied out of the input, and any
 * failure discards the whole frame.
 */
#include "sdk/data/arrow/reader/unmarshal_arrow.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "arrow_ipc_generated.h"
#include "core/format.h"
#include "core/json.h"
#include "sdk/data/arrow/reader/ipc_file.h"
#include "sdk/data/field.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/vector.h"

namespace vt::data {
namespace {

// The source may have any alignment; the caller guarantees that sizeof(T) bytes can be read at
// `p`.
template <class T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Least significant bit first: i = 10 is bit 2 of byte 1. Serves both validity bitmaps and packed
// bool values.
bool Bit(std::string_view bits, size_t i) {
  return (static_cast<unsigned char>(bits[i / 8]) >> (i % 8)) & 1;
}

// The plain field type of an Arrow field ("tstype" tells an enum apart).
Result<FieldType> PlainTypeOf(const arrowfb::Field& f, std::string_view tstype) {
  switch (f.type_type()) {
    case arrowfb::Type_Int: {
      const auto* t = f.type_as_Int();
      const bool s = t->is_signed();
      switch (t->bit_width()) {
        case 8:
          return s ? FieldType::kInt8 : FieldType::kUint8;
        case 16:
          // Enums travel as unsigned 16-bit integers, so only the script type separates them from
          // kUint16. The tag has no effect on other integer types.
          if (!s && tstype == "enum") return FieldType::kEnum;
          return s ? FieldType::kInt16 : FieldType::kUint16;
        case 32:
          return s ? FieldType::kInt32 : FieldType::kUint32;
        case 64:
          return s ? FieldType::kInt64 : FieldType::kUint64;
        default:
          return Error::New("bad integer width");
      }
    }
    case arrowfb::Type_FloatingPoint: {
      auto p = f.type_as_FloatingPoint()->precision();
      if (p == arrowfb::Precision_SINGLE) return FieldType::kFloat32;
      if (p == arrowfb::Precision_DOUBLE) return FieldType::kFloat64;
      return Error::New("unsupported float precision");
    }
    case arrowfb::Type_Utf8:
      return FieldType::kString;
    case arrowfb::Type_Binary:
      // Binary is taken to be raw JSON; its bytes are passed on without being parsed.
      return FieldType::kJSON;
    case arrowfb::Type_Bool:
      return FieldType::kBool;
    case arrowfb::Type_Timestamp:
      if (f.type_as_Timestamp()->unit() != arrowfb::TimeUnit_NANOSECOND) {
        return Error::New("unsupported timestamp unit");
      }
      return FieldType::kTime;
    default:
      return Error::New("unsupported column type");
  }
}

// The buffers of one column, checked against the row count.
struct ColumnBuffers {
  std::string_view validity;  // empty when no value is null
  std::string_view offsets;   // variable-width types only
  std::string_view values;
};

// Bytes per value, used for the size check in ReadBuffers. 0 marks types without a fixed byte
// width: bools are checked by bitmap size, strings and JSON through their offsets. The strides in
// ElementAt must agree with these widths.
template <class E>
constexpr size_t kWidth = std::is_same_v<E, Time>             ? 8
                          : std::is_same_v<E, EnumItemIndex>  ? 2
                          : std::is_same_v<E, bool>           ? 0
                          : std::is_same_v<E, std::string>    ? 0
                          : std::is_same_v<E, JsonRawMessage> ? 0
                                                              : sizeof(E);

// Element i of a column of E (REQUIRES: buffers checked for i).
template <class E>
Result<E> ElementAt(const ColumnBuffers& b, size_t i) {
  if constexpr (std::is_same_v<E, bool>) {
    return Bit(b.values, i);
  } else if constexpr (std::is_same_v<E, Time>) {
    return Time::FromUnixNanos(Load<int64_t>(b.values.data() + i * 8));
  } else if constexpr (std::is_same_v<E, EnumItemIndex>) {
    return EnumItemIndex{Load<uint16_t>(b.values.data() + i * 2)};
  } else if constexpr (std::is_same_v<E, std::string> || std::is_same_v<E, JsonRawMessage>) {
    // ReadBuffers has made sure that rows + 1 offsets exist, but not what they contain, so each
    // pair is checked here. This is the only element kind that can fail.
    const int32_t from = Load<int32_t>(b.offsets.data() + i * 4);
    const int32_t to = Load<int32_t>(b.offsets.data() + (i + 1) * 4);
    if (from < 0 || to < from || static_cast<size_t>(to) > b.values.size()) {
      return Error::New("bad value offsets");
    }
    std::string s(b.values.substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    if constexpr (std::is_same_v<E, std::string>) {
      return s;
    } else {
      return JsonRawMessage{std::move(s)};
    }
  } else {
    return Load<E>(b.values.data() + i * sizeof(E));
  }
}

template <class E>
Result<std::unique_ptr<Vector>> ReadVector(const ColumnBuffers& b, size_t rows, bool nullable) {
  // Nullability comes from the schema, not from whether nulls occur: a nullable column without
  // nulls still becomes a NullableVector, matching the type its field was created with.
  if (nullable) {
    auto v = std::make_unique<NullableVector<E>>();
    v->Grow(static_cast<int64_t>(rows));
    for (size_t i = 0; i < rows; ++i) {
      // An empty bitmap means that no value is null. Elements beneath a cleared bit are not read,
      // so their offsets are not checked either.
      if (!b.validity.empty() && !Bit(b.validity, i)) {
        v->AppendNull();
        continue;
      }
      VT_ASSIGN_OR_RETURN(E e, ElementAt<E>(b, i));
      v->Append(std::move(e));
    }
    return std::unique_ptr<Vector>(std::move(v));
  }
  // A PlainVector cannot represent a null, so a cleared bit is an error and not silently read as
  // the value in its slot. A positive null count with all bits set passes.
  if (!b.validity.empty()) {
    for (size_t i = 0; i < rows; ++i) {
      if (!Bit(b.validity, i)) return Error::New("null in a non-nullable column");
    }
  }
  auto v = std::make_unique<PlainVector<E>>();
  v->Grow(static_cast<int64_t>(rows));
  for (size_t i = 0; i < rows; ++i) {
    VT_ASSIGN_OR_RETURN(E e, ElementAt<E>(b, i));
    v->Append(std::move(e));
  }
  return std::unique_ptr<Vector>(std::move(v));
}

template <class E>
Result<ColumnBuffers> ReadBuffers(BatchBuffers& batch, size_t rows, int64_t null_count) {
  ColumnBuffers b;
  VT_ASSIGN_OR_RETURN(std::string_view validity, batch.Next());
  const size_t bitmap_bytes = (rows + 7) / 8;
  // The null count only decides whether the bitmap is consulted. As the caller ensures null_count
  // <= rows, a positive count means at least one row and one bitmap byte, so a kept bitmap is
  // never empty and emptiness can stand for "no nulls". The buffer itself has been consumed either
  // way, keeping the list in step.
  if (null_count > 0) {
    if (validity.size() < bitmap_bytes) return Error::New("validity buffer too short");
    b.validity = validity;
  }
  constexpr bool kVariable = std::is_same_v<E, std::string> || std::is_same_v<E, JsonRawMessage>;
  if constexpr (kVariable) {
    VT_ASSIGN_OR_RETURN(b.offsets, batch.Next());
    // For 3 rows 4 offsets are needed, so at least 16 bytes. An offsets buffer is required even
    // for 0 rows, where a single offset is expected.
    if (b.offsets.size() / 4 < rows + 1) return Error::New("offsets buffer too short");
  }
  VT_ASSIGN_OR_RETURN(b.values, batch.Next());
  if constexpr (std::is_same_v<E, bool>) {
    if (b.values.size() < bitmap_bytes) return Error::New("bool buffer too short");
  } else if constexpr (kWidth<E> > 0) {
    // Dividing instead of multiplying rows by the width rules out overflow: 20 bytes of int64 hold
    // 2 whole values, so 3 rows are refused.
    if (b.values.size() / kWidth<E> < rows) return Error::New("values buffer too short");
  }
  return b;
}

template <class E>
Result<std::unique_ptr<Vector>> ReadColumn(BatchBuffers& batch, size_t rows, int64_t null_count,
                                           bool nullable) {
  VT_ASSIGN_OR_RETURN(ColumnBuffers b, ReadBuffers<E>(batch, rows, null_count));
  return ReadVector<E>(b, rows, nullable);
}

Result<std::unique_ptr<Vector>> ReadTyped(FieldType plain, BatchBuffers& batch, size_t rows,
                                          int64_t null_count, bool nullable) {
  switch (plain) {
// Expands to one case per element type, each instantiating ReadColumn for it. Only the plain type
// is matched, because nullability is passed separately; kNullable goes unused.
#define VT_READ_CASE(E, kPlain, kNullable) \
  case FieldType::kPlain:                  \
    return ReadColumn<E>(batch, rows, null_count, nullable);
    VT_DATA_FOR_EACH_ELEMENT(VT_READ_CASE)
#undef VT_READ_CASE
    default:
      return Error::New("unsupported column type");
  }
}

std::unique_ptr<Vector> EmptyVector(FieldType t) { return NewVector(t, 0); }

}  // namespace

Result<std::shared_ptr<Frame>> UnmarshalArrow(std::string_view bytes) {
  // The flatbuffers are read in place and need their natural alignment:
  // bytes that do not start on an 8-byte boundary are read from a copy.
  std::string aligned;
  // `aligned` is declared at function scope because `file` points into it until the last column is
  // read.
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 != 0) {
    aligned.assign(bytes);  // heap storage, aligned for any scalar
    bytes = aligned;
  }
  VT_ASSIGN_OR_RETURN(IpcFileView file, ParseIpcFile(bytes));
  auto frame = std::make_shared<Frame>();
  // Keys other than these three are ignored. If a key is repeated, the last one wins.
  for (const auto& [k, v] : KeyValues(file.schema->custom_metadata())) {
    if (k == "name") {
      frame->name = v;
    } else if (k == "refId") {
      frame->ref_id = v;
    } else if (k == "meta") {
      auto meta = std::make_shared<FrameMeta>();
      if (Error err = FromJSON(v, meta.get())) return Errorf("frame meta: %w", err);
      frame->meta = std::move(meta);
    }
  }

  // What the second pass needs to know about each field; entry i belongs to frame->fields[i] and
  // to field node i of the batch.
  struct Column {
    FieldType plain;
    bool nullable;
  };
  std::vector<Column> columns;
  if (file.schema->fields() != nullptr) {
    for (const arrowfb::Field* f : *file.schema->fields()) {
      std::string tstype;
      // Optional, so that a field without the key stays distinct from one whose map is present but
      // empty.
      std::optional<Labels> labels;
      std::optional<FieldConfig> config;
      for (const auto& [k, v] : KeyValues(f->custom_metadata())) {
        if (k == "tstype") {
          tstype = v;
        } else if (k == "labels") {
          Labels l;
          if (Error err = FromJSON(v, &l)) return Errorf("field labels: %w", err);
          labels = std::move(l);
        } else if (k == "config") {
          FieldConfig c;
          if (Error err = FromJSON(v, &c)) return Errorf("field config: %w", err);
          config = std::move(c);
        }
      }
      // Done after the metadata loop, because the script type may appear at any position among the
      // keys.
      VT_ASSIGN_OR_RETURN(FieldType plain, PlainTypeOf(*f, tstype));
      const bool nullable = f->nullable();
      // The empty vector already has the final type, so a file without a batch yields correctly
      // typed fields of length 0.
      Field field(f->name() ? f->name()->str() : "", std::move(labels),
                  EmptyVector(nullable ? NullableType(plain) : plain));
      field.config = std::move(config);
      frame->AddField(std::move(field));
      columns.push_back({plain, nullable});
    }
  }

  const arrowfb::RecordBatch* batch = file.batch;
  if (batch == nullptr) return frame;
  const auto* nodes = batch->nodes();
  if (nodes == nullptr || nodes->size() != columns.size()) {
    return Error::New("field node count does not match the schema");
  }
  const int64_t rows = batch->length();
  // Must precede the casts to size_t and the bitmap arithmetic: it refuses negative counts and
  // limits the rest to about 8 rows per body byte, so a 100-byte body allows at most 807. Without
  // columns only the sign is checked, and the count is not kept in the frame.
  if (rows < 0 || (!columns.empty() && rows / 8 > static_cast<int64_t>(file.body.size()))) {
    return Error::New("row count does not fit the record batch body");
  }
  BatchBuffers buffers(*batch, file.body);
  for (size_t i = 0; i < columns.size(); ++i) {
    const arrowfb::FieldNode* node = nodes->Get(static_cast<flatbuffers::uoffset_t>(i));
    // Requiring equal lengths here keeps all fields of the frame the same length.
    if (node->length() != rows || node->null_count() < 0 || node->null_count() > rows) {
      return Error::New("bad field node");
    }
    // Columns must be read in schema order, since each call continues in the buffer list where the
    // previous one stopped.
    auto vec = ReadTyped(columns[i].plain, buffers, static_cast<size_t>(rows), node->null_count(),
                         columns[i].nullable);
    if (!vec.ok()) return Errorf("column %d: %w", static_cast<int>(i), vec.error());
    frame->fields[i]->set_vector(std::move(*vec));
  }
  return frame;
}

}  // namespace vt::data
