/*
 * Supplies bodies held in memory, finds headers whatever the case of their names, and drains a
 * body stream into a string. Both body factories build the same class, which hands out its bytes
 * through a moving offset until none remain. Request and response lookups share one search, while
 * header writes store names in canonical form. Reading everything is the bounded read with the
 * largest possible limit, so both share one growth loop.
 */
#include "sdk/httpclient/http.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/json.h"

namespace vt::httpclient {
namespace {

// Bytes either owned (`owned_`) or borrowed; `view_` points at them.
class MemoryBody final : public Body {
 public:
  // `view_` must be built from the member, not the moved-from parameter; this relies on `owned_`
  // being declared before `view_`.
  explicit MemoryBody(std::string bytes) : owned_(std::move(bytes)), view_(owned_) {}
  explicit MemoryBody(std::string_view bytes) : view_(bytes) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::New("http: read on closed response body");
    size_t n = std::min(buf.size(), view_.size() - off_);
    std::memcpy(buf.data(), view_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {
    closed_ = true;
    view_ = {};
    std::string().swap(owned_);
    off_ = 0;
  }

 private:
  std::string owned_;
  std::string_view view_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string_view HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(std::string(name));
  // Exact and canonical lookups come first; the linear case-insensitive scan is needed just for
  // keys stored in another form.
  if (it == h.end()) it = h.find(CanonicalHeaderKey(name));
  if (it == h.end()) {
    for (auto i = h.begin(); i != h.end(); ++i) {
      if (EqualFold(i->first, name)) {
        it = i;
        break;
      }
    }
  }
  if (it == h.end() || it->second.empty()) return {};
  return it->second.front();
}

void HeaderAdd(Header& h, std::string_view name, std::string value) {
  h[CanonicalHeaderKey(name)].push_back(std::move(value));
}

std::unique_ptr<Body> StringBody(std::string bytes) {
  return std::make_unique<MemoryBody>(std::move(bytes));
}

std::unique_ptr<Body> ViewBody(std::string_view bytes) {
  return std::make_unique<MemoryBody>(bytes);
}

Error ReadUpTo(Body& body, size_t limit, std::string* out, size_t size_hint) {
  out->clear();
  // One byte past the hint, so that the read that finds the end of a body
  // of exactly the announced length needs no larger buffer.
  size_t first = size_hint == 0 ? 4096 : std::min(size_hint, limit) + 1;
  out->reserve(std::max(out->capacity(), first + kReadAllPadding));
  while (out->size() < limit) {
    if (out->capacity() - out->size() <= kReadAllPadding) {
      out->reserve(std::max(out->capacity() * 2, out->size() + kReadAllPadding + 4096));
    }
    size_t old = out->size();
    // With a hint of 100 and a fresh buffer, at least 165 bytes are reserved, giving room for 101.
    // A first read of 100 leaves room for the final read that returns 0, without growing.
    size_t room = std::min(out->capacity() - old - kReadAllPadding, limit - old);
    out->resize(old + room);
    Result<size_t> n = body.Read(std::span<char>(out->data() + old, room));
    if (!n.ok()) {
      out->resize(old);
      return n.error();
    }
    out->resize(old + *n);
    if (*n == 0) break;
  }
  return nullptr;
}

Error ReadAll(Body& body, std::string* out, size_t size_hint) {
  return ReadUpTo(body, std::numeric_limits<size_t>::max(), out, size_hint);
}

std::string_view Request::HeaderValue(std::string_view name) const {
  return HeaderGet(header, name);
}

void Request::SetHeader(std::string_view name, std::string value) {
  header[CanonicalHeaderKey(name)] = {std::move(value)};
}

std::string_view Response::HeaderValue(std::string_view name) const {
  return HeaderGet(header, name);
}

}  // namespace vt::httpclient
