/*
 * Checks the framing of an Arrow IPC file and exposes its parts as pointers and views into the
 * input; only key/value strings are copied out. ParseIpcFile starts at the end, because the footer
 * is found through the length stored before the closing magic, then walks forward from the opening
 * magic with ReadMessage and requires each part to begin where the previous one ended.
 * BatchBuffers hands out the batch's buffers strictly in list order, so a column reader that skips
 * a call shifts the buffers of the columns after it.
 */
#include "sdk/data/arrow/reader/ipc_file.h"

#include <cstring>

#include "core/format.h"

namespace vt::data {
namespace {

// The explicit length keeps the two padding NULs; built from the literal alone, the view would
// stop after six characters. The closing magic has no padding, so it is compared separately.
constexpr std::string_view kMagic("ARROW1\0\0", 8);
constexpr uint32_t kContinuation = 0xFFFFFFFFu;

// Copies the bytes instead of casting the pointer, because the footer length may sit at an
// unaligned position. The caller must have checked that four bytes exist at `at`.
int32_t LoadI32(std::string_view s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The encapsulated message at `at` and the size of its marker, length and
// metadata.
Result<std::pair<const arrowfb::Message*, size_t>> ReadMessage(std::string_view s, size_t at) {
  // Testing `at > s.size()` before the subtraction keeps the unsigned difference from wrapping
  // around.
  if (at % 8 != 0 || at > s.size() || s.size() - at < 8) {
    return Error::New("message offset out of range or unaligned");
  }
  if (static_cast<uint32_t>(LoadI32(s, at)) != kContinuation) {
    return Error::New("missing continuation marker");
  }
  int32_t len = LoadI32(s, at + 4);
  // A zero length is the end-of-stream marker, not a message, so it is refused here along with
  // negative ones.
  if (len <= 0 || len % 8 != 0 || static_cast<size_t>(len) > s.size() - at - 8) {
    return Error::New("bad message metadata length");
  }
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + at + 8);
  // Verification has to come before GetRoot: the generated accessors follow stored offsets without
  // checking bounds.
  flatbuffers::Verifier v(p, static_cast<size_t>(len));
  if (!v.VerifyBuffer<arrowfb::Message>(nullptr)) {
    return Error::New("message metadata does not verify");
  }
  const auto* m = flatbuffers::GetRoot<arrowfb::Message>(p);
  if (m->version() != arrowfb::MetadataVersion_V5) return Error::New("message not V5");
  // The size counts the 8-byte prefix, so metadata of 304 bytes gives 312 and the next part starts
  // at `at` + 312.
  return std::make_pair(m, 8 + static_cast<size_t>(len));
}

}  // namespace

Result<IpcFileView> ParseIpcFile(std::string_view s) {
  // The smallest size allows for the opening magic (8), the end-of-stream marker (8), the footer
  // length (4) and the closing magic (6), which keeps the subtractions below from going negative.
  if (s.size() < kMagic.size() + 8 + 10 || s.substr(0, 8) != kMagic) {
    return Error::New("not an Arrow IPC file");
  }
  if (s.substr(s.size() - 6) != "ARROW1") return Error::New("truncated Arrow IPC file");
  int32_t footer_len = LoadI32(s, s.size() - 10);
  // The bound leaves room for the opening magic and the end-of-stream marker, so footer_at is at
  // least 16 and eos_at at least 8.
  if (footer_len <= 0 || static_cast<size_t>(footer_len) > s.size() - 10 - kMagic.size() - 8) {
    return Error::New("bad footer length");
  }
  const size_t footer_at = s.size() - 10 - static_cast<size_t>(footer_len);
  const auto* fp = reinterpret_cast<const uint8_t*>(s.data() + footer_at);
  flatbuffers::Verifier fv(fp, static_cast<size_t>(footer_len));
  if (!fv.VerifyBuffer<arrowfb::Footer>(nullptr)) return Error::New("footer does not verify");
  IpcFileView out;
  out.footer = flatbuffers::GetRoot<arrowfb::Footer>(fp);
  if (out.footer->version() != arrowfb::MetadataVersion_V5) return Error::New("footer not V5");
  // The end-of-stream marker sits just before the footer.
  const size_t eos_at = footer_at - 8;
  if (static_cast<uint32_t>(LoadI32(s, eos_at)) != kContinuation || LoadI32(s, eos_at + 4) != 0) {
    return Error::New("missing end-of-stream marker");
  }
  // Cutting the view here means no message can extend into the end-of-stream marker or the footer.
  const std::string_view messages = s.substr(0, eos_at);

  auto schema_msg = ReadMessage(messages, kMagic.size());
  if (!schema_msg.ok()) return Errorf("schema message: %w", schema_msg.error());
  out.schema = schema_msg->first->header_as_Schema();
  if (out.schema == nullptr) return Error::New("first message is not a schema");

  const auto* blocks = out.footer->record_batches();
  if (blocks == nullptr) return Error::New("footer without record batch list");
  if (blocks->size() > 1) return Error::New("more than one record batch");
  // `next` tracks where the following part must begin. With 304 bytes of schema metadata it is 8 +
  // 312 = 320.
  size_t next = kMagic.size() + schema_msg->second;
  if (blocks->size() == 1) {
    const arrowfb::Block* b = blocks->Get(0);
    if (b->offset() < 0 || static_cast<uint64_t>(b->offset()) != next) {
      return Error::New("record batch not right after the schema");
    }
    auto batch_msg = ReadMessage(messages, next);
    if (!batch_msg.ok()) return Errorf("record batch message: %w", batch_msg.error());
    const arrowfb::Message* m = batch_msg->first;
    // The block's metadata length includes the 8-byte prefix, as does the size ReadMessage
    // returns, so the two compare directly.
    if (static_cast<size_t>(b->meta_data_length()) != batch_msg->second ||
        m->body_length() != b->body_length()) {
      return Error::New("block does not match its message");
    }
    out.batch = m->header_as_RecordBatch();
    if (out.batch == nullptr) return Error::New("record batch message expected");
    const size_t body_at = next + batch_msg->second;
    if (m->body_length() < 0 || static_cast<uint64_t>(m->body_length()) > eos_at - body_at) {
      return Error::New("record batch body outside the file");
    }
    out.body = s.substr(body_at, static_cast<size_t>(m->body_length()));
    if (out.batch->buffers() == nullptr) return Error::New("record batch without buffers");
    for (const arrowfb::Buffer* buf : *out.batch->buffers()) {
      // The length is compared with what remains after the offset; adding the two could overflow
      // on large values.
      if (buf->offset() < 0 || buf->length() < 0 || buf->offset() % 8 != 0 ||
          static_cast<uint64_t>(buf->offset()) > out.body.size() ||
          static_cast<uint64_t>(buf->length()) >
              out.body.size() - static_cast<uint64_t>(buf->offset())) {
        return Error::New("buffer outside the body or unaligned");
      }
    }
    next = body_at + out.body.size();
  }
  // Without a batch, `next` is still the end of the schema message, so this one test covers both
  // forms.
  if (next != eos_at) return Error::New("unexpected bytes before the end-of-stream marker");
  return out;
}

std::vector<std::pair<std::string, std::string>> KeyValues(
    const flatbuffers::Vector<flatbuffers::Offset<arrowfb::KeyValue>>* kv) {
  std::vector<std::pair<std::string, std::string>> out;
  if (kv == nullptr) return out;
  for (const auto* e : *kv) {
    out.emplace_back(e->key() ? e->key()->str() : "", e->value() ? e->value()->str() : "");
  }
  return out;
}

Result<std::string_view> BatchBuffers::Next() {
  const auto* buffers = batch_.buffers();
  if (buffers == nullptr || next_ >= buffers->size()) return Error::New("too few buffers");
  const arrowfb::Buffer* b = buffers->Get(next_++);
  // Repeated here so that the class does not depend on its batch having come through ParseIpcFile.
  if (b->offset() < 0 || b->length() < 0 || static_cast<uint64_t>(b->offset()) > body_.size() ||
      static_cast<uint64_t>(b->length()) > body_.size() - static_cast<uint64_t>(b->offset())) {
    return Error::New("buffer outside the body");
  }
  return body_.substr(static_cast<size_t>(b->offset()), static_cast<size_t>(b->length()));
}

}  // namespace vt::data
