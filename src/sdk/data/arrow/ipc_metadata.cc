/*
 * Serialises the schema, the record batch description and the footer into finished flatbuffers.
 * Each entry point owns a fresh FlatBufferBuilder, adds the nested parts first, finishes the root
 * table and copies the bytes out, so calls share no state. The order within the helpers is forced:
 * a flatbuffer is built from the leaves up, and a string, vector or table must be complete before
 * the table that refers to it is started. BuildSchema serves both the schema message and the
 * footer, which keeps the two copies of the schema in step.
 */
#include "sdk/data/arrow/ipc_metadata.h"

#include <flatbuffers/flatbuffers.h>

#include "arrow_ipc_generated.h"

namespace vt::data::arrow_internal {
namespace {

namespace fb = ::vt::arrowfb;
using Builder = ::flatbuffers::FlatBufferBuilder;
using KeyValues = ::flatbuffers::Offset<::flatbuffers::Vector<::flatbuffers::Offset<fb::KeyValue>>>;

// Pairs keep the order of `metadata`, so key order is the caller's job. An empty list still gives
// a vector of length zero, not an absent one.
KeyValues BuildMetadata(Builder& b, const ArrowMetadata& metadata) {
  std::vector<::flatbuffers::Offset<fb::KeyValue>> items;
  items.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    auto k = b.CreateString(key);
    auto v = b.CreateString(value);
    items.push_back(fb::CreateKeyValue(b, k, v));
  }
  return b.CreateVector(items);
}

// A flatbuffer union is stored as two members, a type tag and an offset, so both are returned
// together for CreateField. Types without parameters, such as Utf8, still need their empty table
// for the offset to point at.
std::pair<fb::Type, ::flatbuffers::Offset<void>> BuildType(Builder& b, const ArrowType& t) {
  switch (t.id) {
    case ArrowTypeId::kInt:
      return {fb::Type_Int, fb::CreateInt(b, t.bit_width, t.is_signed).Union()};
    case ArrowTypeId::kFloatingPoint:
      // Only width 32 selects SINGLE; any other width is written as DOUBLE.
      return {fb::Type_FloatingPoint,
              fb::CreateFloatingPoint(
                  b, t.bit_width == 32 ? fb::Precision_SINGLE : fb::Precision_DOUBLE)
                  .Union()};
    case ArrowTypeId::kUtf8:
      return {fb::Type_Utf8, fb::CreateUtf8(b).Union()};
    case ArrowTypeId::kBinary:
      return {fb::Type_Binary, fb::CreateBinary(b).Union()};
    case ArrowTypeId::kBool:
      return {fb::Type_Bool, fb::CreateBool(b).Union()};
    case ArrowTypeId::kTimestampNanos:
      // No time zone: the timezone member stays absent.
      return {fb::Type_Timestamp, fb::CreateTimestamp(b, fb::TimeUnit_NANOSECOND).Union()};
  }
  return {fb::Type_NONE, 0};
}

::flatbuffers::Offset<fb::Schema> BuildSchema(Builder& b, const ArrowSchema& schema) {
  std::vector<::flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(schema.fields.size());
  for (const ArrowField& f : schema.fields) {
    auto name = b.CreateString(f.name);
    auto [type_type, type] = BuildType(b, f.type);
    // Readers differ in whether they tolerate absent vectors; an empty
    // children list is what every reader accepts.
    auto children = b.CreateVector(std::vector<::flatbuffers::Offset<fb::Field>>{});
    auto metadata = BuildMetadata(b, f.metadata);
    fields.push_back(fb::CreateField(b, name, f.nullable, type_type, type, children, metadata));
  }
  auto field_vec = b.CreateVector(fields);
  auto metadata = BuildMetadata(b, schema.metadata);
  return fb::CreateSchema(b, fb::Endianness_Little, field_vec, metadata);
}

// Call only after b.Finish. The bytes are copied because the builder frees its buffer when the
// caller returns.
std::string Finish(Builder& b) {
  return std::string(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace

std::string SchemaMessage(const ArrowSchema& schema) {
  Builder b(1024);
  auto s = BuildSchema(b, schema);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_Schema, s.Union(), 0));
  return Finish(b);
}

std::string RecordBatchMessage(const BatchLayout& layout) {
  // A starting capacity, not a limit: each node and each buffer entry is two int64 values, 16
  // bytes. Two columns with five buffers give 256 + 16 * 7 = 368.
  Builder b(256 + 16 * (layout.nodes.size() + layout.buffers.size()));
  std::vector<fb::FieldNode> nodes;
  nodes.reserve(layout.nodes.size());
  for (const auto& n : layout.nodes) nodes.emplace_back(n.length, n.null_count);
  std::vector<fb::Buffer> buffers;
  buffers.reserve(layout.buffers.size());
  for (const auto& buf : layout.buffers) buffers.emplace_back(buf.offset, buf.length);
  auto node_vec = b.CreateVectorOfStructs(nodes);
  auto buffer_vec = b.CreateVectorOfStructs(buffers);
  auto batch = fb::CreateRecordBatch(b, layout.length, node_vec, buffer_vec);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion_V5, fb::MessageHeader_RecordBatch,
                             batch.Union(), layout.body_length));
  return Finish(b);
}

std::string Footer(const ArrowSchema& schema, const std::vector<FileBlock>& batches) {
  Builder b(1024);
  auto s = BuildSchema(b, schema);
  std::vector<fb::Block> blocks;
  blocks.reserve(batches.size());
  for (const auto& blk : batches) {
    blocks.emplace_back(blk.offset, blk.metadata_length, blk.body_length);
  }
  auto dictionaries = b.CreateVectorOfStructs(std::vector<fb::Block>{});
  auto record_batches = b.CreateVectorOfStructs(blocks);
  b.Finish(fb::CreateFooter(b, fb::MetadataVersion_V5, s, dictionaries, record_batches));
  return Finish(b);
}

}  // namespace vt::data::arrow_internal
