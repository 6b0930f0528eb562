/*
 * Turns the outcome of a query into one byte string and back, and derives the store's keys from a
 * query's identity. Both encoders start from the same header; the decoder checks that header
 * before it walks the rest with a bounds-checked reader. An error's fields come before the frame
 * list, and the list follows for both kinds, so encoder and decoder fall through from the one to
 * the other. A change to the order of writes needs the same change to the reads, and a new version
 * number.
 */
#include "sqlsource/sharedstore/answer_codec.h"

#include <cstring>

#include "core/crypto.h"
#include "core/error_source.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/arrow/reader/unmarshal_arrow.h"

namespace vt::sqlsource::sharedstore {
namespace {

constexpr std::string_view kMagic = "VTSA";
constexpr size_t kHeaderBytes = 16;

template <class T>
void Append(std::string& out, T v) {
  char buf[sizeof(T)];
  std::memcpy(buf, &v, sizeof(T));  // little-endian hosts only (x86-64, arm64)
  out.append(buf, sizeof(T));
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  template <class T>
  bool Read(T* v) {
    if (s_.size() < sizeof(T)) return false;
    std::memcpy(v, s_.data(), sizeof(T));
    s_.remove_prefix(sizeof(T));
    return true;
  }
  // The view points into the input and is no copy, so it is valid only while the decoded bytes
  // live. On false, neither the output nor the position has moved.
  bool Bytes(size_t n, std::string_view* out) {
    if (s_.size() < n) return false;
    *out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// 4 bytes of magic, 1 of version, 1 of kind, 2 of padding and 8 of expiry make up the 16 of
// kHeaderBytes.
std::string Header(Answer::Kind kind, int64_t expires) {
  std::string out(kMagic);
  out.push_back(static_cast<char>(kAnswerVersion));
  out.push_back(static_cast<char>(kind));
  out.append(2, '\0');
  Append<int64_t>(out, expires);
  return out;
}

}  // namespace

Result<std::string> EncodeAnswer(const data::Frames& frames, const Error& err,
                                 int64_t expires_unix_ms) {
  std::string out = Header(err ? Answer::Kind::kError : Answer::Kind::kFrames, expires_unix_ms);
  if (err) {
    out.push_back(IsDownstreamError(err) ? 1 : 0);
    const std::string msg = err.Message();
    Append<uint32_t>(out, static_cast<uint32_t>(msg.size()));
    out += msg;
  }
  uint32_t count = 0;
  // Must count just the frames the loop below writes: {a, null, b} gives 2.
  for (const auto& f : frames) count += f ? 1 : 0;
  Append<uint32_t>(out, count);
  for (const auto& f : frames) {
    if (!f) continue;
    VT_ASSIGN_OR_RETURN(std::string bytes, data::MarshalArrow(*f));
    // A larger size would wrap in the 32-bit length, and the decoder would then look for the next
    // frame in the wrong place.
    if (bytes.size() > UINT32_MAX) return Error::New("frame too large to keep");
    Append<uint32_t>(out, static_cast<uint32_t>(bytes.size()));
    out += bytes;
  }
  return out;
}

std::string EncodeRunAlone(int64_t expires_unix_ms) {
  return Header(Answer::Kind::kRunAlone, expires_unix_ms);
}

Result<Answer> DecodeAnswer(std::string_view bytes) {
  // The size test comes first because the code below indexes bytes 4 and 5 and takes the substring
  // from 8.
  if (bytes.size() < kHeaderBytes || bytes.substr(0, 4) != kMagic) {
    return Error::New("not a stored answer");
  }
  if (static_cast<uint8_t>(bytes[4]) != kAnswerVersion) {
    return Error::New("stored answer of another version");
  }
  Answer a;
  const auto kind = static_cast<uint8_t>(bytes[5]);
  // Checked before the cast, so a.kind holds one of the three enumerators.
  if (kind < 1 || kind > 3) return Error::New("stored answer of an unknown kind");
  a.kind = static_cast<Answer::Kind>(kind);
  Reader r(bytes.substr(8));
  if (!r.Read(&a.expires_unix_ms)) return Error::New("truncated stored answer");
  if (a.kind == Answer::Kind::kRunAlone) {
    if (!r.empty()) return Error::New("stray bytes after a stored answer");
    return a;
  }
  if (a.kind == Answer::Kind::kError) {
    uint8_t source = 0;
    uint32_t len = 0;
    std::string_view msg;
    if (!r.Read(&source) || source > 1 || !r.Read(&len) || !r.Bytes(len, &msg)) {
      return Error::New("truncated stored answer");
    }
    Error e = Error::New(std::string(msg));
    a.err = source == 1 ? DownstreamError(e) : PluginError(e);
  }
  uint32_t count = 0;
  if (!r.Read(&count)) return Error::New("truncated stored answer");
  // The count reserves no memory up front: each round must first find its length, so an inflated
  // count ends as a truncation error when the bytes run out.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    std::string_view frame;
    if (!r.Read(&len) || !r.Bytes(len, &frame)) return Error::New("truncated stored answer");
    VT_ASSIGN_OR_RETURN(std::shared_ptr<data::Frame> f, data::UnmarshalArrow(frame));
    a.frames.push_back(std::move(f));
  }
  if (!r.empty()) return Error::New("stray bytes after a stored answer");
  return a;
}

StoreKeys KeysFor(std::string_view identity) {
  // The braces make the three keys of a query one hash slot, should the
  // server ever be a cluster.
  const std::string base = "vantrel:sql:{" + Sha256Hex(identity) + "}:";
  return StoreKeys{base + "answer", base + "lease", base + "want"};
}

}  // namespace vt::sqlsource::sharedstore
