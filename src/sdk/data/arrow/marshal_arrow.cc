/*
 * Turns data frames into Arrow IPC file bytes in two steps: a frame becomes an ArrowTable, which
 * WriteIpcFile then serializes. For each field, BuildField resolves the element type once and
 * derives from it both the schema entry and a column describing the values in memory. Columns hold
 * pointers into the frame's own arrays, not copies, so the frame must stay alive and unmodified
 * until its table has been written. Errors from the row count or the writer go back to the caller
 * as a Result.
 */
#include "sdk/data/arrow/marshal_arrow.h"

#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/format.h"
#include "sdk/data/arrow/ipc_file_writer.h"
#include "sdk/data/field_config.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/labels.h"
#include "sdk/data/script_type.h"

namespace vt::data {
namespace {

static_assert(sizeof(EnumItemIndex) == sizeof(uint16_t), "enum indices are stored as uint16");
// offsetof in ColumnOver is only guaranteed to be valid for a standard-layout type.
static_assert(std::is_standard_layout_v<Time>, "the nanosecond count is read in place");

// Maps an element type to its Arrow type at compile time. bool has to be tested before the
// integers because std::is_integral_v<bool> is true; otherwise it would be declared as an 8-bit
// integer while its data is packed as bits. For example, int16_t gives kInt, 16 bits, signed.
template <class E>
ArrowType ArrowTypeFor() {
  if constexpr (std::is_same_v<E, bool>) {
    return {ArrowTypeId::kBool};
  } else if constexpr (std::is_integral_v<E>) {
    return {ArrowTypeId::kInt, static_cast<int>(sizeof(E) * 8), std::is_signed_v<E>};
  } else if constexpr (std::is_floating_point_v<E>) {
    return {ArrowTypeId::kFloatingPoint, static_cast<int>(sizeof(E) * 8)};
  } else if constexpr (std::is_same_v<E, std::string>) {
    return {ArrowTypeId::kUtf8};
  } else if constexpr (std::is_same_v<E, Time>) {
    return {ArrowTypeId::kTimestampNanos};
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    return {ArrowTypeId::kBinary};
  } else {
    static_assert(std::is_same_v<E, EnumItemIndex>);
    return {ArrowTypeId::kInt, 16, false};
  }
}

// The column over a vector's value array (and validity bytes, if any).
template <class E>
ArrowColumn ColumnOver(const std::vector<StorageOf<E>>& values, const uint8_t* valid) {
  ArrowColumn c;
  c.length = values.size();
  c.valid = valid;
  c.values = values.data();
  if constexpr (std::is_same_v<E, std::string>) {
    c.layout = ArrowColumn::Layout::kStrings;
  } else if constexpr (std::is_same_v<E, JsonRawMessage>) {
    c.layout = ArrowColumn::Layout::kRawJson;
  } else if constexpr (std::is_same_v<E, bool>) {
    c.layout = ArrowColumn::Layout::kBool;
  } else if constexpr (std::is_same_v<E, Time>) {
    // The nanosecond count is the first member of each instant; the zone
    // offset beside it is skipped by the stride.
    c.layout = ArrowColumn::Layout::kFixed;
    c.values = reinterpret_cast<const char*>(values.data()) + offsetof(Time, unix_nanos);
    // With width 8 and a larger stride, the writer gathers element i from i * sizeof(Time) bytes
    // past the first count.
    c.width = sizeof(int64_t);
    c.stride = sizeof(Time);
  } else {
    c.layout = ArrowColumn::Layout::kFixed;
    c.width = sizeof(E);
    c.stride = sizeof(E);
  }
  return c;
}

std::pair<ArrowField, ArrowColumn> BuildField(const Field& field) {
  return VisitElementType(
      field.Type(),
      [&](auto tag) -> std::pair<ArrowField, ArrowColumn> {
        using E = typename decltype(tag)::type;
        ArrowField f;
        f.name = field.name;
        f.type = ArrowTypeFor<E>();
        f.nullable = field.Nullable();
        // Keys in ascending order: config, labels, tstype.
        if (field.config) f.metadata.emplace_back("config", ToJSON(*field.config));
        if (field.labels) f.metadata.emplace_back("labels", ToJSON(*field.labels));
        f.metadata.emplace_back("tstype", std::string(ScriptType(field.Type())));
        if (f.nullable) {
          // Nullable fields are stored under std::optional<E>, but the column is built for plain
          // E, since nulls travel separately as one flag byte per row.
          const auto& v = field.Typed<std::optional<E>>();
          return {std::move(f), ColumnOver<E>(v.values(), v.valid().data())};
        }
        // Without flags the writer counts no nulls and gives the column a zero-length validity
        // buffer.
        return {std::move(f), ColumnOver<E>(field.Typed<E>().values(), nullptr)};
      },
      "unsupported type for conversion to arrow");
}

}  // namespace

Result<ArrowTable> FrameToArrowTable(const Frame& frame) {
  return FrameToArrowTable(frame, frame.ref_id);
}

Result<ArrowTable> FrameToArrowTable(const Frame& frame, std::string_view ref_id) {
  // A failed row count ends the conversion here; the writer later checks each column's length
  // against this number.
  VT_ASSIGN_OR_RETURN(size_t rows, frame.RowLen());
  ArrowTable table;
  table.num_rows = rows;
  table.schema.fields.reserve(frame.fields.size());
  table.columns.reserve(frame.fields.size());
  for (const auto& field : frame.fields) {
    auto [f, c] = BuildField(*field);
    table.schema.fields.push_back(std::move(f));
    table.columns.push_back(c);
  }
  // Keys in ascending order: meta, name, refId.
  if (frame.meta) table.schema.metadata.emplace_back("meta", ToJSON(*frame.meta));
  table.schema.metadata.emplace_back("name", frame.name);
  table.schema.metadata.emplace_back("refId", std::string(ref_id));
  return table;
}

Result<std::string> MarshalArrow(const Frame& frame) { return MarshalArrow(frame, frame.ref_id); }

Result<std::string> MarshalArrow(const Frame& frame, std::string_view ref_id) {
  VT_ASSIGN_OR_RETURN(ArrowTable table, FrameToArrowTable(frame, ref_id));
  return WriteIpcFile(table);
}

Result<std::vector<std::string>> MarshalArrow(const Frames& frames) {
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) {
    // One null frame fails the whole call, and the files already built are discarded.
    if (frame == nullptr) return Error::New("frame can not be nil");
    VT_ASSIGN_OR_RETURN(std::string bytes, MarshalArrow(*frame));
    out.push_back(std::move(bytes));
  }
  return out;
}

}  // namespace vt::data
