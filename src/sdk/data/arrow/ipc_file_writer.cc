#include "sdk/data/arrow/ipc_file_writer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
constexpr size_t kMaxStringBytes = static_cast<size_t>(std::numeric_limits<int32_t>::max());

constexpr size_t Pad8(size_t n) { return (n + 7) & ~size_t{7}; }

bool IsStrings(const ArrowColumn& c) {
  return c.layout == ArrowColumn::Layout::kStrings || c.layout == ArrowColumn::Layout::kRawJson;
}

// What a column contributes to the body.
struct ColumnPlan {
  size_t null_count = 0;
  size_t validity_bytes = 0;  // 0 when the column has no nulls
  size_t string_bytes = 0;    // total bytes of a string column, once known
};

// The bytes of a string column's element; both kinds hold a std::string,
// which the copy below relies on.
inline const std::string& Bytes(const std::string& s) { return s; }
inline const std::string& Bytes(const JsonRawMessage& m) { return m.bytes; }

// fn(items) with a string column's elements, of their own type.
// REQUIRES: IsStrings(c).
template <class Fn>
size_t WithStringItems(const ArrowColumn& c, Fn&& fn) {
  return c.layout == ArrowColumn::Layout::kStrings
             ? fn(static_cast<const std::string*>(c.values))
             : fn(static_cast<const JsonRawMessage*>(c.values));
}

template <class S>
size_t SumLengths(const S* items, size_t n) {
  size_t total = 0;
  for (size_t i = 0; i < n; ++i) total += Bytes(items[i]).size();
  return total;
}

// n times the mean length of a few strings spread over the column.
template <class S>
size_t EstimateLengths(const S* items, size_t n) {
  constexpr size_t kSamples = 64;
  if (n <= kSamples) return SumLengths(items, n);
  size_t sum = 0;
  for (size_t k = 0; k < kSamples; ++k) sum += Bytes(items[k * (n / kSamples)]).size();
  return sum * (n / kSamples);
}

inline void Copy16(char* dst, const char* src) { std::memcpy(dst, src, 16); }

constexpr size_t kTooLong = std::numeric_limits<size_t>::max();

// Writes offsets and bytes of a string column in one pass, and returns the
// number of bytes, or kTooLong (with the column partly written) once they
// would exceed `limit`.
//
// Strings are copied in 16-byte moves instead of a library call each: a
// std::string's storage always has 16 readable bytes (its inline buffer, or
// a heap block of more). A short one writes 16 bytes, past its end into the
// room of the strings after it, which overwrite them; a longer one is
// copied in 16-byte steps ending with one that ends exactly at its end. So
// the writes may reach up to 15 bytes past the column's bytes, which the
// caller writes afterwards.
// REQUIRES: limit < 2^32.
template <class S>
size_t WriteStrings(const S* items, size_t n, char* offsets, char* data, size_t limit) {
  size_t pos = 0;
  std::memset(offsets, 0, 4);
  for (size_t i = 0; i < n; ++i) {
    const std::string& s = Bytes(items[i]);
    const char* src = s.data();
    const size_t len = s.size();
    if (len > limit - pos) return kTooLong;
    char* dst = data + pos;
    Copy16(dst, src);
    if (len > 16) {
      for (size_t k = 16; k + 16 < len; k += 16) Copy16(dst + k, src + k);
      Copy16(dst + len - 16, src + len - 16);
    }
    pos += len;
    const uint32_t end = static_cast<uint32_t>(pos);
    std::memcpy(offsets + 4 * (i + 1), &end, 4);
  }
  return pos;
}

// Writes the file front to back, in one of two ways:
//  - into a string already as long as the file (a recycled buffer): by
//    pointer, without touching its length; it may hold stale bytes, so
//    every byte, padding included, is written here;
//  - appending to an empty string with the room reserved (a new buffer,
//    whose first touch is then the write itself rather than a zero fill);
//    regions filled out of order are zero-filled first.
class Sink {
 public:
  // REQUIRES: out.size() is the file's size, or out is empty with the
  // file's size reserved (the capacity is not exceeded, so pointers into
  // the string stay valid).
  explicit Sink(std::string& out)
      : out_(out), appending_(out.empty()), at_(out.data()), end_(out.data() + out.size()) {}

  void Append(const void* p, size_t n) {
    if (appending_) {
      out_.append(static_cast<const char*>(p), n);
    } else {
      std::memcpy(at_, p, n);
    }
    at_ += n;
  }
  void Zeros(size_t n) {
    if (appending_) {
      out_.append(n, '\0');
    } else {
      std::memset(at_, 0, n);
    }
    at_ += n;
  }
  // Pads with zeros from `len` written bytes to the next 8-byte boundary.
  void PadFrom(size_t len) { Zeros(Pad8(len) - len); }
  // Hands out the next `n` bytes for the caller to fill.
  char* Take(size_t n) {
    char* p = at_;
    if (appending_) out_.resize(out_.size() + n);
    at_ += n;
    return p;
  }
  // Gives back the last `n` bytes taken (when fewer were used).
  void Untake(size_t n) {
    at_ -= n;
    if (appending_) out_.resize(out_.size() - n);
  }
  // Bytes from here to the end of a sized string.
  size_t room() const { return static_cast<size_t>(end_ - at_); }
  char* at() const { return at_; }
  void Seek(char* p) { at_ = p; }
  bool appending() const { return appending_; }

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
  const bool appending_;
  char* at_;
  char* const end_;
};

// Copies `n` elements of `width` bytes, `stride` bytes apart in `src`, to
// `dst` back to back. The usual widths get copies of a fixed size, which
// compile to single moves instead of a library call per element; 8-byte
// elements (time instants) go two to a 16-byte store.
void Gather(char* dst, const char* src, size_t n, size_t width, size_t stride) {
  auto gather = [&]<size_t W>(std::integral_constant<size_t, W>, size_t from) {
    for (size_t j = from; j < n; ++j) std::memcpy(dst + j * W, src + j * stride, W);
  };
  switch (width) {
    case 8: {
      size_t j = 0;
#if defined(__SSE2__)
      for (; j + 2 <= n; j += 2) {
        const char* p = src + j * stride;
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j * 8), _mm_unpacklo_epi64(a, b));
      }
#endif
      return gather(std::integral_constant<size_t, 8>{}, j);
    }
    case 4:
      return gather(std::integral_constant<size_t, 4>{}, 0);
    default:
      for (size_t j = 0; j < n; ++j) std::memcpy(dst + j * width, src + j * stride, width);
  }
}

void AppendFixed(Sink& sink, const ArrowColumn& c) {
  const char* src = static_cast<const char*>(c.values);
  const size_t bytes = c.length * c.width;
  if (c.stride == c.width) {
    if (bytes != 0) sink.Append(src, bytes);
  } else if (!sink.appending()) {
    Gather(sink.Take(bytes), src, c.length, c.width, c.stride);
  } else {
    // Gathered through a small buffer that stays in the L1 cache, so that
    // a new buffer is not zero-filled first.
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
  arrow_internal::PackBits(flags, n, reinterpret_cast<uint8_t*>(sink.Take(bytes)));
  sink.PadFrom(bytes);
}

// Offsets and bytes of a string column, written in one pass over the
// strings, and their number of bytes; kTooLong when they would exceed
// `limit` (the file is then unusable).
// REQUIRES: the room holds at least `limit` + 16 bytes after the offsets.
template <class S>
size_t AppendStrings(Sink& sink, const S* items, size_t n, size_t limit) {
  char* offsets = sink.Take((n + 1) * 4);
  sink.PadFrom((n + 1) * 4);
  // An appending sink takes the room of the copies' overshoot too, then
  // gives back what the bytes did not use; a sized one has it already.
  const size_t slack = sink.appending() ? 16 : 0;
  char* data = sink.Take(limit + slack);
  const size_t total = WriteStrings(items, n, offsets, data, limit);
  if (total == kTooLong) return kTooLong;
  sink.Untake(limit + slack - total);
  sink.PadFrom(total);
  return total;
}

// Where everything goes, for the columns' string bytes as planned.
struct FileLayout {
  BatchLayout batch;
  std::string batch_fb;  // empty without rows
  std::string footer_fb;
  size_t batch_at = 0;  // of the record batch message
  size_t body_at = 0;
  size_t eos_at = 0;  // of the end-of-stream marker, after the body
  size_t total = 0;
};

FileLayout LayOut(const ArrowTable& table, const std::vector<ColumnPlan>& plans,
                  size_t schema_fb_size) {
  const size_t n = table.num_rows;
  FileLayout f;
  BatchLayout& layout = f.batch;
  layout.length = static_cast<int64_t>(n);
  size_t cursor = 0;
  auto add_buffer = [&](size_t len) {
    layout.buffers.push_back({static_cast<int64_t>(cursor), static_cast<int64_t>(len)});
    cursor += Pad8(len);
  };
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const ArrowColumn& c = table.columns[i];
    const ColumnPlan& p = plans[i];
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
      case ArrowColumn::Layout::kRawJson:
        add_buffer((n + 1) * 4);
        add_buffer(p.string_bytes);
        break;
    }
  }
  layout.body_length = static_cast<int64_t>(cursor);

  const bool has_batch = n > 0;
  if (has_batch) f.batch_fb = arrow_internal::RecordBatchMessage(layout);
  f.batch_at = 8 + kPrefixLen + Pad8(schema_fb_size);
  std::vector<FileBlock> blocks;
  f.eos_at = f.batch_at;
  if (has_batch) {
    const size_t meta_len = kPrefixLen + Pad8(f.batch_fb.size());
    blocks.push_back(
        {static_cast<int64_t>(f.batch_at), static_cast<int32_t>(meta_len), layout.body_length});
    f.body_at = f.batch_at + meta_len;
    f.eos_at = f.body_at + cursor;
  }
  f.footer_fb = arrow_internal::Footer(table.schema, blocks);
  f.total = f.eos_at + 8 + f.footer_fb.size() + 4 + kMagicLen;
  // The string copies may write up to 15 bytes past the body's last
  // column; what follows the body takes them.
  Check(f.total - f.eos_at >= 16, "WriteIpcFile: too short a file after the body");
  return f;
}

// Writes the record batch body. With `known_sizes` the plans hold every
// string column's bytes; without, they are learnt while writing (and set
// in `plans`) as long as they fit the room, where `after_body` bytes must
// stay free after the body; false when they do not.
bool WriteBody(Sink& sink, const ArrowTable& table, std::vector<ColumnPlan>& plans,
               const FileLayout& planned, bool known_sizes, size_t after_body) {
  const size_t n = table.num_rows;
  const size_t body_end = static_cast<size_t>(planned.batch.body_length);
  size_t buffer = 0;  // index of the column's first buffer in the layout
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const ArrowColumn& c = table.columns[i];
    ColumnPlan& p = plans[i];
    if (p.validity_bytes > 0) AppendBitmap(sink, c.valid, n);
    switch (c.layout) {
      case ArrowColumn::Layout::kFixed:
        AppendFixed(sink, c);
        break;
      case ArrowColumn::Layout::kBool:
        AppendBitmap(sink, static_cast<const uint8_t*>(c.values), n);
        break;
      case ArrowColumn::Layout::kStrings:
      case ArrowColumn::Layout::kRawJson: {
        size_t limit = p.string_bytes;
        if (!known_sizes) {
          // The bytes, padded, must leave room for what the planned layout
          // (no string bytes from here on) puts after them.
          const auto& data_buffer = planned.batch.buffers[buffer + 2];
          const size_t later = body_end - static_cast<size_t>(data_buffer.offset);
          const size_t needed = Pad8((n + 1) * 4) + later + after_body;
          if (sink.room() < needed) return false;
          limit = std::min((sink.room() - needed) & ~size_t{7}, kMaxStringBytes);
        }
        const size_t total =
            WithStringItems(c, [&](auto items) { return AppendStrings(sink, items, n, limit); });
        if (total == kTooLong) return false;
        p.string_bytes = total;
        break;
      }
    }
    buffer += IsStrings(c) ? 3 : 2;
  }
  return true;
}

void WriteTail(Sink& sink, const FileLayout& f) {
  sink.Append(&kContinuation, 4);  // end of stream: marker, then length 0
  sink.Zeros(4);
  sink.Append(f.footer_fb.data(), f.footer_fb.size());
  int32_t footer_len = static_cast<int32_t>(f.footer_fb.size());
  sink.Append(&footer_len, 4);
  sink.Append(kMagic, kMagicLen);
}

void WriteHead(Sink& sink, const std::string& schema_fb) {
  sink.Append(kMagic, kMagicLen);
  sink.Zeros(8 - kMagicLen);
  sink.Message(schema_fb);
}

// The file in one pass over the strings, straight into a recycled buffer
// that is long enough for it, the string bytes being learnt as they are
// written; the record batch message, which holds them, is written last, in
// the room left for it (its size does not depend on them). Empty when no
// recycled buffer is long enough for the estimate, or the strings turn out
// not to fit it.
std::string WriteIntoRecycled(const ArrowTable& table, std::vector<ColumnPlan> plans,
                              const std::string& schema_fb) {
  const size_t n = table.num_rows;
  const FileLayout planned = LayOut(table, plans, schema_fb.size());
  if (planned.total < kMinPooledBytes) return {};
  size_t estimate = 0;
  for (const ArrowColumn& c : table.columns) {
    if (IsStrings(c)) {
      estimate += WithStringItems(c, [&](auto items) { return EstimateLengths(items, n); });
    }
  }
  std::string out = TakeRecycledOutputBuffer(planned.total, planned.total + estimate);
  if (out.empty()) return {};
  const size_t after_body = planned.total - planned.eos_at;
  Sink sink(out);
  WriteHead(sink, schema_fb);
  char* batch_at = sink.Take(planned.body_at - planned.batch_at);
  if (!WriteBody(sink, table, plans, planned, false, after_body)) {
    GiveBackOutputBuffer(std::move(out));
    return {};
  }
  const FileLayout f = LayOut(table, plans, schema_fb.size());
  if (f.body_at != planned.body_at || f.footer_fb.size() != planned.footer_fb.size()) {
    // Not seen with flatbuffers' fixed-size structs, but the bytes would
    // then be in the wrong place: write the file again the other way.
    GiveBackOutputBuffer(std::move(out));
    return {};
  }
  Check(sink.at() == out.data() + f.eos_at, "WriteIpcFile: body differs from its layout");
  WriteTail(sink, f);
  char* end = sink.at();
  sink.Seek(batch_at);
  sink.Message(f.batch_fb);
  Check(sink.at() == out.data() + f.body_at, "WriteIpcFile: batch message differs in size");
  Check(end == out.data() + f.total, "WriteIpcFile: file differs from its layout");
  out.resize(f.total);
  return out;
}

}  // namespace

Result<std::string> WriteIpcFile(const ArrowTable& table) {
  const size_t n = table.num_rows;
  const size_t ncols = table.columns.size();
  Check(ncols == table.schema.fields.size(), "WriteIpcFile: one column per field required");

  // 1. Plan the body: null counts now; the string bytes are learnt either
  // while writing them (into a recycled buffer long enough) or first.
  std::vector<ColumnPlan> plans(ncols);
  bool has_strings = false;
  for (size_t i = 0; i < ncols; ++i) {
    const ArrowColumn& c = table.columns[i];
    Check(c.length == n, "WriteIpcFile: column length differs from the row count");
    ColumnPlan& p = plans[i];
    if (c.valid != nullptr) p.null_count = arrow_internal::CountZeros(c.valid, n);
    p.validity_bytes = p.null_count > 0 ? BitmapBytes(n) : 0;
    has_strings = has_strings || IsStrings(c);
  }
  const std::string schema_fb = arrow_internal::SchemaMessage(table.schema);
  if (has_strings && n > 0) {
    std::string out = WriteIntoRecycled(table, plans, schema_fb);
    if (!out.empty()) return out;
  }

  for (size_t i = 0; i < ncols; ++i) {
    const ArrowColumn& c = table.columns[i];
    ColumnPlan& p = plans[i];
    if (!IsStrings(c)) continue;
    p.string_bytes = WithStringItems(c, [&](auto items) { return SumLengths(items, n); });
    if (p.string_bytes > kMaxStringBytes) {
      return Errorf("arrow: field %q holds %d bytes of text, more than the %d of 32-bit offsets",
                    table.schema.fields[i].name, p.string_bytes, kMaxStringBytes);
    }
  }
  const FileLayout f = LayOut(table, plans, schema_fb.size());

  // 2. Write the file front to back into a buffer with room for exactly
  // it. The end-of-stream marker, the footer and the trailer follow the
  // body, so the string copies' writes past a column's bytes stay inside
  // the file.
  std::string out = TakeOutputBuffer(f.total);
  if (out.size() >= f.total) {
    out.resize(f.total);
  } else {
    out.clear();
  }
  Sink sink(out);
  WriteHead(sink, schema_fb);
  if (n > 0) {
    sink.Message(f.batch_fb);
    Check(WriteBody(sink, table, plans, f, true, 0),
          "WriteIpcFile: strings differ from their sums");
  }
  Check(sink.at() == out.data() + f.eos_at, "WriteIpcFile: body differs from its layout");
  WriteTail(sink, f);
  Check(out.size() == f.total && sink.at() == out.data() + f.total,
        "WriteIpcFile: file differs from its layout");
  return out;
}

}  // namespace vt::data
