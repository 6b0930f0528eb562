#include "sdk/data/arrow/ipc_file_writer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/format.h"
#include "core/panic.h"
#include "sdk/data/arrow/bitmap.h"
#include "sdk/data/arrow/ipc_metadata.h"
#include "sdk/data/arrow/output_buffers.h"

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
  size_t string_bytes = 0;    // total bytes of a string column
};

// The bytes of a string column's element; both kinds hold a std::string,
// which the copy below relies on.
inline const std::string& Bytes(const std::string& s) { return s; }
inline const std::string& Bytes(const JsonRawMessage& m) { return m.bytes; }

template <class S>
size_t SumLengths(const S* items, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += Bytes(items[i]).size();
  return total;
}

inline void Copy16(char* dst, const char* src) { std::memcpy(dst, src, 16); }

// Writes offsets and bytes of a string column (`total` bytes in all) in one
// pass. Strings are copied in 16-byte moves instead of a library call
// each: a std::string's storage always has 16 readable bytes (its inline
// buffer, or a heap block of more), a longer one is copied in 16-byte steps
// ending with one that ends exactly at its end, and a short one may write
// past its end, into the room of the strings after it (which overwrite it),
// except near the end of the data where it is copied exactly.
template <class S>
void WriteStrings(const S* items, size_t n, char* offsets, char* data, size_t total) {
  uint32_t pos = 0;
  std::memcpy(offsets, &pos, 4);
  for (size_t i = 0; i < n; ++i) {
    const std::string& s = Bytes(items[i]);
    const size_t len = s.size();
    char* dst = data + pos;
    if (len <= 16) {
      if (pos + 16 <= total) {
        Copy16(dst, s.data());
      } else {
        std::memcpy(dst, s.data(), len);
      }
    } else {
      for (size_t k = 0; k + 16 <= len; k += 16) Copy16(dst + k, s.data() + k);
      Copy16(dst + len - 16, s.data() + len - 16);
    }
    pos += static_cast<uint32_t>(len);
    std::memcpy(offsets + 4 * (i + 1), &pos, 4);
  }
}

// Appends to a buffer whose capacity was reserved up front, so that
// pointers into it stay valid. Contiguous arrays are appended with one
// memcpy and no prior zeroing; regions written out of order (bitmaps,
// string offsets) are zero-filled first by Extend.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}

  void Append(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  void Zeros(size_t n) { out_.append(n, '\0'); }
  // Pads with zeros from `len` written bytes to the next 8-byte boundary.
  void PadFrom(size_t len) { Zeros(Pad8(len) - len); }
  char* Extend(size_t n) {
    size_t at = out_.size();
    out_.resize(at + n);
    return out_.data() + at;
  }
  size_t size() const { return out_.size(); }

  // An encapsulated message: continuation marker, padded metadata length,
  // flatbuffer, padding.
  void Message(const std::string& flatbuffer) {
    uint32_t padded = static_cast<uint32_t>(Pad8(flatbuffer.size()));
    Append(&kContinuation, 4);
    Append(&padded, 4);
    Append(flatbuffer.data(), flatbuffer.size());
    PadFrom(flatbuffer.size());
  }

 private:
  std::string& out_;
};

// Copies `n` elements of `width` bytes, `stride` bytes apart in `src`, to
// `dst` back to back. The usual widths get copies of a fixed size, which
// compile to single moves instead of a library call per element.
void Gather(char* dst, const char* src, size_t n, size_t width, size_t stride) {
  auto gather = [&]<size_t W>(std::integral_constant<size_t, W>) {
    for (size_t j = 0; j < n; ++j) std::memcpy(dst + j * W, src + j * stride, W);
  };
  switch (width) {
    case 8:
      return gather(std::integral_constant<size_t, 8>{});
    case 4:
      return gather(std::integral_constant<size_t, 4>{});
    default:
      for (size_t j = 0; j < n; ++j) std::memcpy(dst + j * width, src + j * stride, width);
  }
}

void AppendFixed(Sink& sink, const ArrowColumn& c) {
  const char* src = static_cast<const char*>(c.values);
  const size_t bytes = c.length * c.width;
  if (c.stride == c.width) {
    if (bytes != 0) sink.Append(src, bytes);
  } else {
    // Gather through a small buffer that stays in the L1 cache.
    char buf[4096];
    const size_t per_chunk = sizeof buf / c.width;
    for (size_t i = 0; i < c.length; i += per_chunk) {
      size_t k = std::min(per_chunk, c.length - i);
      Gather(buf, src + i * c.stride, k, c.width, c.stride);
      sink.Append(buf, k * c.width);
    }
  }
  sink.PadFrom(bytes);
}

void AppendBitmap(Sink& sink, const uint8_t* flags, size_t n) {
  size_t bytes = BitmapBytes(n);
  arrow_internal::PackBits(flags, n, reinterpret_cast<uint8_t*>(sink.Extend(bytes)));
  sink.PadFrom(bytes);
}

// Offsets and bytes of a string column, written in one pass over the
// strings.
template <class S>
void AppendStrings(Sink& sink, const S* items, size_t n, size_t total) {
  char* offsets = sink.Extend((n + 1) * 4);
  sink.PadFrom((n + 1) * 4);
  char* data = sink.Extend(total);
  sink.PadFrom(total);
  WriteStrings(items, n, offsets, data, total);
}

// Backs the interior of a large output buffer with transparent huge pages
// where the kernel allows it: a fresh buffer of tens of megabytes otherwise
// costs one page fault per 4 KiB, which dominates the encoding time.
// Advisory only, and best taken before the buffer is first touched.
void AdviseHugePages(char* p, size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n < 4 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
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
        p.string_bytes = c.layout == ArrowColumn::Layout::kStrings
                             ? SumLengths(static_cast<const std::string*>(c.values), n)
                             : SumLengths(static_cast<const JsonRawMessage*>(c.values), n);
        if (p.string_bytes > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
          return Errorf(
              "arrow: field %q holds %d bytes of text, more than the %d of 32-bit offsets",
              table.schema.fields[i].name, p.string_bytes, std::numeric_limits<int32_t>::max());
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
    blocks.push_back(
        {static_cast<int64_t>(batch_at), static_cast<int32_t>(meta_len), layout.body_length});
    eos_at = batch_at + meta_len + cursor;
  }
  const std::string footer_fb = arrow_internal::Footer(table.schema, blocks);
  const size_t footer_at = eos_at + 8;
  const size_t total = footer_at + footer_fb.size() + 4 + kMagicLen;

  // 3. Write the file front to back into the reserved buffer.
  std::string out = TakeOutputBuffer(total);
  AdviseHugePages(out.data(), total);
  Sink sink(out);
  sink.Append(kMagic, kMagicLen);
  sink.Zeros(8 - kMagicLen);
  sink.Message(schema_fb);
  if (has_batch) {
    sink.Message(batch_fb);
    for (size_t i = 0; i < ncols; ++i) {
      const ArrowColumn& c = table.columns[i];
      if (plans[i].validity_bytes > 0) AppendBitmap(sink, c.valid, n);
      switch (c.layout) {
        case ArrowColumn::Layout::kFixed:
          AppendFixed(sink, c);
          break;
        case ArrowColumn::Layout::kBool:
          AppendBitmap(sink, static_cast<const uint8_t*>(c.values), n);
          break;
        case ArrowColumn::Layout::kStrings:
          AppendStrings(sink, static_cast<const std::string*>(c.values), n, plans[i].string_bytes);
          break;
        case ArrowColumn::Layout::kRawJson:
          AppendStrings(sink, static_cast<const JsonRawMessage*>(c.values), n,
                        plans[i].string_bytes);
          break;
      }
    }
  }
  Check(sink.size() == eos_at, "WriteIpcFile: body differs from its layout");
  sink.Append(&kContinuation, 4);  // end of stream: marker, then length 0
  sink.Zeros(4);
  sink.Append(footer_fb.data(), footer_fb.size());
  int32_t footer_len = static_cast<int32_t>(footer_fb.size());
  sink.Append(&footer_len, 4);
  sink.Append(kMagic, kMagicLen);
  Check(sink.size() == total, "WriteIpcFile: file differs from its layout");
  return out;
}

}  // namespace vt::data
