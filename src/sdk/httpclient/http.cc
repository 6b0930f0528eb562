#include "sdk/httpclient/http.h"

#include <algorithm>
#include <cstring>

#include "core/json.h"

namespace vt::httpclient {
namespace {

class StringBodyImpl final : public Body {
 public:
  explicit StringBodyImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Error::New("http: read on closed response body");
    size_t n = std::min(buf.size(), bytes_.size() - off_);
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {
    closed_ = true;
    std::string().swap(bytes_);
    off_ = 0;
  }

 private:
  std::string bytes_;
  size_t off_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string_view HeaderGet(const Header& h, std::string_view name) {
  auto it = h.find(std::string(name));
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
  return std::make_unique<StringBodyImpl>(std::move(bytes));
}

Error ReadAll(Body& body, std::string* out) {
  out->clear();
  size_t cap = std::max<size_t>(out->capacity(), 4096);
  out->reserve(cap);
  for (;;) {
    if (out->capacity() - out->size() < kReadAllPadding + 1024) {
      out->reserve(std::max(out->capacity() * 2, out->size() + kReadAllPadding + 4096));
    }
    size_t old = out->size();
    size_t room = out->capacity() - old - kReadAllPadding;
    out->resize(old + room);
    Result<size_t> n = body.Read(std::span<char>(out->data() + old, room));
    if (!n.ok()) {
      out->resize(old);
      return n.error();
    }
    out->resize(old + *n);
    if (*n == 0) return nullptr;
  }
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
