#include "sdk/data/arrow/ipc_file_writer.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/panic.h"
#include "sdk/data/arrow/bitmap.h"
#include "sdk/data/arrow/ipc_metadata.h"

namespace vt::data {
namespace {

using arrow_internal::BatchLayout;
using arrow_internal::BitmapBytes;
using arrow_internal::FileBlock;

constexpr char kMagic[] = "ARROW1";
constexpr size_t kMagicLen = 6;
constexpr uint32_t kContinuation = 0xFFFFFFFFu;
constexpr size_t kPrefixLen = 8;  // continuation marker + metadata length

constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

// What a column contributes to the body, decided before anything is written.
struct ColumnPlan {
  size_t null_count = 0;
  size_t validity_bytes = 0;  // 0 when the column has no nulls
  size_t data_bytes = 0;      // values, bits or string bytes
  size_t string_bytes = 0;    // total bytes of a string column
};

template <class S>
size_t SumLengths(const S* items, size_t n, std::string_view (*view)(const S&)) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += view(items[i]).size();
  return total;
}

std::string_view ViewString(const std::string& s) { return s; }
std::string_view ViewRaw(const JsonRawMessage& m) { return m.bytes; }

// Writes offsets and bytes of a string column in one pass.
template <class S>
void WriteStrings(const S* items, size_t n, std::string_view (*view)(const S&), char* offsets,
                  char* data) {
  int32_t pos = 0;
  std::memcpy(offsets, &pos, 4);
  for (size_t i = 0; i < n; ++i) {
    std::string_view s = view(items[i]);
    std::memcpy(data + pos, s.data(), s.size());
    pos += static_cast<int32_t>(s.size());
    std::memcpy(offsets + 4 * (i + 1), &pos, 4);
  }
}

void WriteFixed(const ArrowColumn& c, char* out) {
  const char* src = static_cast<const char*>(c.values);
  if (c.stride == c.width) {
    if (c.length != 0) std::memcpy(out, src, c.length * c.width);
    return;
  }
  for (size_t i = 0; i < c.length; ++i) {
    std::memcpy(out + i * c.width, src + i * c.stride, c.width);
  }
}

// Writes an encapsulated message (continuation marker, padded metadata
// length, flatbuffer) at `out`; returns the bytes taken, a multiple of 8.
// The padding is already zero.
size_t PutMessage(char* out, const std::string& flatbuffer) {
  uint32_t padded = static_cast<uint32_t>(Pad8(flatbuffer.size()));
  std::memcpy(out, &kContinuation, 4);
  std::memcpy(out + 4, &padded, 4);
  std::memcpy(out + kPrefixLen, flatbuffer.data(), flatbuffer.size());
  return kPrefixLen + padded;
}

}  // namespace

Result<std::string> WriteIpcFile(const ArrowTable& table) {
  const size_t n = table.num_rows;
  const size_t ncols = table.columns.size();
  Check(ncols == table.schema.fields.size(), "WriteIpcFile: one column per field required");

  // 1. Plan the body: every buffer's offset and length.
  std::vector<ColumnPlan> plans(ncols);
  BatchLayout layout;
  layout.length = static_cast<int64_t>(n);
  size_t cursor = 0;
  auto add_buffer = [&](size_t len) {
    layout.buffers.push_back({static_cast<int64_t>(cursor), static_cast<int64_t>(len)});
    cursor += Pad8(len);
  };
  for (size_t i = 0; i < ncols; ++i) {
    const ArrowColumn& c = table.columns[i];
    Check(c.length == n, "WriteIpcFile: column length differs from the row count");
    ColumnPlan& p = plans[i];
    if (c.valid != nullptr) p.null_count = arrow_internal::CountZeros(c.valid, n);
    p.validity_bytes = p.null_count > 0 ? BitmapBytes(n) : 0;
    layout.nodes.push_back({static_cast<int64_t>(n), static_cast<int64_t>(p.null_count)});
    add_buffer(p.validity_bytes);
    switch (c.layout) {
      case ArrowColumn::Layout::kFixed:
        add_buffer(n * c.width);
        break;
      case ArrowColumn::Layout::kBool:
        add_buffer(BitmapBytes(n));
        break;
      case ArrowColumn::Layout::kStrings:
      case ArrowColumn::Layout::kRawJson: {
        p.string_bytes =
            c.layout == ArrowColumn::Layout::kStrings
                ? SumLengths(static_cast<const std::string*>(c.values), n, ViewString)
                : SumLengths(static_cast<const JsonRawMessage*>(c.values), n, ViewRaw);
        if (p.string_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
          return Errorf("arrow: field %q holds %d bytes of text, more than the %d of 32-bit offsets",
                        table.schema.fields[i].name, p.string_bytes,
                        std::numeric_limits<int32_t>::max());
        }
        add_buffer((n + 1) * 4);
        add_buffer(p.string_bytes);
        break;
      }
    }
  }
  layout.body_length = static_cast<int64_t>(cursor);

  // 2. Metadata, then the exact file size.
  const bool has_batch = n > 0;
  const std::string schema_fb = arrow_internal::SchemaMessage(table.schema);
  const std::string batch_fb = has_batch ? arrow_internal::RecordBatchMessage(layout) : "";
  const size_t schema_at = 8;
  const size_t batch_at = schema_at + kPrefixLen + Pad8(schema_fb.size());
  std::vector<FileBlock> blocks;
  size_t eos_at = batch_at;
  if (has_batch) {
    size_t meta_len = kPrefixLen + Pad8(batch_fb.size());
    blocks.push_back({static_cast<int64_t>(batch_at), static_cast<int32_t>(meta_len),
                      layout.body_length});
    eos_at = batch_at + meta_len + cursor;
  }
  const std::string footer_fb = arrow_internal::Footer(table.schema, blocks);
  const size_t footer_at = eos_at + 8;
  const size_t total = footer_at + footer_fb.size() + 4 + kMagicLen;

  // 3. Fill the buffer; resize zero-fills, which covers every padding byte.
  std::string out(total, '\0');
  char* base = out.data();
  std::memcpy(base, kMagic, kMagicLen);
  PutMessage(base + schema_at, schema_fb);
  if (has_batch) {
    char* body = base + batch_at + PutMessage(base + batch_at, batch_fb);
    size_t b = 0;  // index into layout.buffers
    for (size_t i = 0; i < ncols; ++i) {
      const ArrowColumn& c = table.columns[i];
      auto at = [&](size_t k) { return body + layout.buffers[b + k].offset; };
      if (plans[i].validity_bytes > 0) {
        arrow_internal::PackBits(c.valid, n, reinterpret_cast<uint8_t*>(at(0)));
      }
      switch (c.layout) {
        case ArrowColumn::Layout::kFixed:
          WriteFixed(c, at(1));
          b += 2;
          break;
        case ArrowColumn::Layout::kBool:
          arrow_internal::PackBits(static_cast<const uint8_t*>(c.values), n,
                                   reinterpret_cast<uint8_t*>(at(1)));
          b += 2;
          break;
        case ArrowColumn::Layout::kStrings:
          WriteStrings(static_cast<const std::string*>(c.values), n, ViewString, at(1), at(2));
          b += 3;
          break;
        case ArrowColumn::Layout::kRawJson:
          WriteStrings(static_cast<const JsonRawMessage*>(c.values), n, ViewRaw, at(1), at(2));
          b += 3;
          break;
      }
    }
  }
  std::memcpy(base + eos_at, &kContinuation, 4);  // end of stream: marker, length 0
  std::memcpy(base + footer_at, footer_fb.data(), footer_fb.size());
  int32_t footer_len = static_cast<int32_t>(footer_fb.size());
  std::memcpy(base + footer_at + footer_fb.size(), &footer_len, 4);
  std::memcpy(base + footer_at + footer_fb.size() + 4, kMagic, kMagicLen);
  return out;
}

}  // namespace vt::data
