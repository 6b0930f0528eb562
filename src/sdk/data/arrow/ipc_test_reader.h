// Test-only structural reader of the Arrow IPC files our writer produces.
//
// It checks the framing a conforming reader relies on (magics, padding,
// continuation markers, 8-byte alignment, flatbuffer verification, block
// and buffer bounds) and exposes the flatbuffer metadata and body of the
// single record batch. Value-level checks against an independent Arrow
// implementation live in the interop test.
#ifndef VT_SDK_DATA_ARROW_IPC_TEST_READER_H_
#define VT_SDK_DATA_ARROW_IPC_TEST_READER_H_

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "arrow_ipc_generated.h"

namespace vt::data::testing {

// The pointers lead into the string given to ParseIpcFile and own nothing, so that string must
// outlive the view and stay unchanged. After a failed parse some members may already be set.
struct IpcFileView {
  const arrowfb::Footer* footer = nullptr;
  const arrowfb::Schema* schema = nullptr;  // of the schema message
  const arrowfb::RecordBatch* batch = nullptr;  // null without a batch
  const uint8_t* body = nullptr;
  int64_t body_length = 0;

  // Bytes of buffer `i` of the batch.
  std::string_view Buffer(size_t i) const {
    // Needs a non-null `batch` and an index within its buffer list; neither is checked here.
    // Offsets count from the start of the body.
    const auto* b = batch->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i));
    return {reinterpret_cast<const char*>(body + b->offset()), static_cast<size_t>(b->length())};
  }
};

// memcpy allows any alignment, which the footer length needs: it sits ten bytes before the end of
// the file. The caller makes sure that four bytes are there.
inline int32_t ReadI32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Reads the encapsulated message at `at`; returns its flatbuffer or null.
inline const arrowfb::Message* ReadMessage(const std::string& s, size_t at, int32_t* meta_len,
                                           std::string* err) {
  // The eight bytes that must fit are the prefix: the four-byte continuation marker and the
  // four-byte metadata length.
  if (at % 8 != 0 || at + 8 > s.size()) {
    *err = "message offset out of range or unaligned";
    return nullptr;
  }
  if (static_cast<uint32_t>(ReadI32(s, at)) != 0xFFFFFFFFu) {
    *err = "missing continuation marker";
    return nullptr;
  }
  int32_t len = ReadI32(s, at + 4);
  // The sign is tested before the cast, since a negative length would turn into a huge size_t. A
  // multiple of 8 after the 8-byte prefix puts the body on an 8-byte boundary again.
  if (len <= 0 || len % 8 != 0 || at + 8 + static_cast<size_t>(len) > s.size()) {
    *err = "bad metadata length";
    return nullptr;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at + 8);
  // Verification checks the offsets inside the flatbuffer against `len` before an accessor follows
  // them. The null argument means that no file identifier is expected.
  flatbuffers::Verifier v(p, static_cast<size_t>(len));
  if (!v.VerifyBuffer<arrowfb::Message>(nullptr)) {
    *err = "message flatbuffer does not verify";
    return nullptr;
  }
  *meta_len = 8 + len;
  return flatbuffers::GetRoot<arrowfb::Message>(p);
}

// Empty on success, else what is wrong.
inline std::string ParseIpcFile(const std::string& s, IpcFileView* out) {
  std::string err;
  // The smallest size is 26: 8 bytes of padded magic, 8 of end-of-stream marker, and 10 for the
  // footer length (4) and closing magic (6). The explicit length 8 keeps the two zero bytes in the
  // compared string.
  if (s.size() < 8 + 8 + 10 || s.compare(0, 8, std::string("ARROW1\0\0", 8)) != 0) {
    return "bad leading magic";
  }
  if (s.compare(s.size() - 6, 6, "ARROW1") != 0) return "bad trailing magic";
  int32_t footer_len = ReadI32(s, s.size() - 10);
  // Leaving 18 bytes besides the footer means `footer_at` is at least 8, so the marker reads at
  // footer_at - 8 and footer_at - 4 cannot start before the string.
  if (footer_len <= 0 || static_cast<size_t>(footer_len) + 10 + 8 > s.size()) {
    return "bad footer length";
  }
  size_t footer_at = s.size() - 10 - static_cast<size_t>(footer_len);
  const auto* fp = reinterpret_cast<const uint8_t*>(s.data() + footer_at);
  flatbuffers::Verifier fv(fp, static_cast<size_t>(footer_len));
  if (!fv.VerifyBuffer<arrowfb::Footer>(nullptr)) return "footer does not verify";
  out->footer = flatbuffers::GetRoot<arrowfb::Footer>(fp);
  if (out->footer->version() != arrowfb::MetadataVersion_V5) return "footer not V5";
  // End-of-stream marker just before the footer.
  if (static_cast<uint32_t>(ReadI32(s, footer_at - 8)) != 0xFFFFFFFFu ||
      ReadI32(s, footer_at - 4) != 0) {
    return "missing end-of-stream marker";
  }

  int32_t meta_len = 0;
  const arrowfb::Message* sm = ReadMessage(s, 8, &meta_len, &err);
  if (sm == nullptr) return "schema message: " + err;
  if (sm->version() != arrowfb::MetadataVersion_V5) return "schema message not V5";
  out->schema = sm->header_as_Schema();
  if (out->schema == nullptr) return "first message is not a schema";

  const auto* blocks = out->footer->record_batches();
  if (blocks == nullptr) return "footer without record batch list";
  if (blocks->size() > 1) return "more than one record batch";
  // Follows the end of what has been read so far: the 8 bytes of magic plus the schema message,
  // later the end of the batch body. It must finish exactly at the end-of-stream marker, so gaps
  // and stray bytes are noticed.
  size_t expect_next = 8 + static_cast<size_t>(meta_len);
  if (blocks->size() == 1) {
    const arrowfb::Block* b = blocks->Get(0);
    if (static_cast<size_t>(b->offset()) != expect_next) return "batch not after the schema";
    const arrowfb::Message* bm =
        ReadMessage(s, static_cast<size_t>(b->offset()), &meta_len, &err);
    if (bm == nullptr) return "batch message: " + err;
    // `meta_len` now holds the batch message's length, prefix included, which is how the footer's
    // block counts it too.
    if (meta_len != b->meta_data_length()) return "block metadata length mismatch";
    if (bm->body_length() != b->body_length()) return "block body length mismatch";
    out->batch = bm->header_as_RecordBatch();
    if (out->batch == nullptr) return "batch message is not a record batch";
    size_t body_at = static_cast<size_t>(b->offset()) + static_cast<size_t>(meta_len);
    // footer_at - 8 is where the end-of-stream marker begins, so the body may touch the marker but
    // not run into it.
    if (body_at % 8 != 0 || body_at + static_cast<size_t>(b->body_length()) > footer_at - 8) {
      return "body out of range";
    }
    out->body = reinterpret_cast<const uint8_t*>(s.data() + body_at);
    out->body_length = b->body_length();
    for (const arrowfb::Buffer* buf : *out->batch->buffers()) {
      if (buf->offset() % 8 != 0) return "unaligned body buffer";
      if (buf->offset() + buf->length() > out->body_length) return "buffer past the body";
    }
    expect_next = body_at + static_cast<size_t>(b->body_length());
  }
  if (expect_next != footer_at - 8) return "unexpected bytes before the end-of-stream marker";
  return "";
}

// An absent vector and an empty one both give an empty list, so callers cannot tell them apart.
// The order of the pairs is kept, which lets tests check key order.
inline std::vector<std::pair<std::string, std::string>> Metadata(
    const flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>* kv) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kv == nullptr) return out;
  for (const auto* e : *kv) out.emplace_back(e->key()->str(), e->value()->str());
  return out;
}

}  // namespace vt::data::testing

#endif  // VT_SDK_DATA_ARROW_IPC_TEST_READER_H_
