#include "sdk/backend/resource/httpadapter/adapter.h"

#include <algorithm>

#include "core/format.h"
#include "core/panic.h"
#include "core/text.h"
#include "sdk/backend/context_values.h"
#include "sdk/backend/resource/httpadapter/sniff.h"
#include "sdk/log/log.h"

namespace vt::backend::httpadapter {
namespace {

inline constexpr std::string_view kFailedToSend = "Failed to send resource response";

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

bool HasHeader(const HeaderMap& h, std::string_view canonical) {
  return std::any_of(h.begin(), h.end(),
                     [&](const auto& kv) { return CanonicalHeaderKey(kv.first) == canonical; });
}

// Buffers what the handler writes and turns each flush into one part of
// the resource answer.
class BufferedWriter final : public ResponseWriter {
 public:
  explicit BufferedWriter(CallResourceResponseSender& sender) : sender_(sender) {}

  HeaderMap& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }

  void Write(std::string_view data) override {
    if (!header_written_) {
      if (!HasHeader(header_, "Content-Type") && !HasHeader(header_, "Transfer-Encoding")) {
        header_["Content-Type"] = {DetectContentType(data)};
      }
      MarkHeaderWritten();
    }
    body_.append(data);
  }

  void Flush() override {
    if (!header_written_) MarkHeaderWritten();
    CallResourceResponse part;
    if (!sent_first_) {
      part.Status = status_;
      part.Headers = header_;
    } else if (body_.empty()) {
      return;
    }
    part.Body = std::move(body_);
    body_.clear();
    sent_first_ = true;
    if (Error err = sender_.Send(part)) log::Default().Error(kFailedToSend, {"error", err});
  }

 private:
  void MarkHeaderWritten() {
    header_written_ = true;
    if (status_ == 0) status_ = 200;
  }

  CallResourceResponseSender& sender_;
  HeaderMap header_;
  int status_ = 0;  // 0 until WriteHeader or the first Write or Flush
  bool header_written_ = false;
  bool sent_first_ = false;
  std::string body_;
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A "%" not followed by two hex digits: `invalid URL escape "%zz"`.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
  }
  return nullptr;
}

// The checks of a URL parser on a request URL (absolute, or a path with a
// query), without keeping its parts: the request needs only the raw query.
// The query itself is not checked (it is decoded when read).
Error CheckURL(std::string_view url) {
  size_t hash = url.find('#');
  if (hash != std::string_view::npos) {
    VT_RETURN_IF_ERROR(CheckEscapes(url.substr(hash + 1)));
    url = url.substr(0, hash);
  }
  if (url == "*") return nullptr;
  // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  bool has_scheme = false;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      has_scheme = true;
      url.remove_prefix(i + 1);
    }
    break;
  }
  url = url.substr(0, url.find('?'));
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      VT_RETURN_IF_ERROR(CheckEscapes(authority.substr(0, at)));
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Error::New("missing ']' in host");
      port = authority.substr(close + 1);
      if (!port.empty() && port.front() != ':') {
        return Errorf("invalid port %q after host", std::string(port));
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    if (!port.empty() &&
        !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Errorf("invalid port %q after host", std::string(port));
    }
  } else if (!has_scheme && !url.empty() && url.front() != '/') {
    std::string_view first = url.substr(0, url.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  return CheckEscapes(url);
}

// The request the handler sees. Target: the call's path plus the URL's raw
// query, with a leading "/".
Result<Request> BuildRequest(const vt::Context& ctx, const CallResourceRequest& req) {
  // The URL may carry credentials in its query, so it is never quoted in
  // an error text.
  if (HasControlCharacter(req.URL)) {
    return Error::New("parse resource URL: invalid control character in URL");
  }
  if (Error err = CheckURL(req.URL)) return Errorf("parse resource URL: %w", err);
  std::string_view url = req.URL;
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : url.substr(q + 1);

  // Built front to back: GCC 12 at -O3 reports a false -Wrestrict on
  // inserting at the front of a string ("?" + s, s.insert(0, ...)).
  std::string target;
  if (req.Path.empty() || req.Path.front() != '/') target = "/";
  target += req.Path;
  if (!raw_query.empty()) {
    target += '?';
    target += raw_query;
  }
  if (HasControlCharacter(target)) {
    return Error::New("build resource request: invalid control character in path");
  }

  Request r;
  r.Method = req.Method.empty() ? "GET" : req.Method;
  if (!std::all_of(r.Method.begin(), r.Method.end(), IsTokenChar)) {
    return Error::New("build resource request: invalid method");
  }
  size_t tq = target.find('?');
  r.Path = target.substr(0, tq);
  if (tq != std::string::npos) r.RawQuery = target.substr(tq + 1);
  r.Header = req.Headers;
  r.HasBody = !req.Body.empty();
  r.Body = req.Body;
  r.Context = WithPluginContext(ctx, req.PluginContext);
  if (req.PluginContext.User) r.Context = WithUser(r.Context, *req.PluginContext.User);
  return r;
}

}  // namespace

ResourceAdapter::ResourceAdapter(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {
  if (!handler_) throw Panic("httpadapter: nil handler");
}

Error ResourceAdapter::CallResource(const vt::Context& ctx, const CallResourceRequest& req,
                                    CallResourceResponseSender& sender) {
  VT_ASSIGN_OR_RETURN(Request r, BuildRequest(ctx, req));
  BufferedWriter w(sender);
  handler_->ServeHTTP(w, r);
  w.Flush();
  return nullptr;
}

std::shared_ptr<CallResourceHandler> New(std::shared_ptr<Handler> handler) {
  return std::make_shared<ResourceAdapter>(std::move(handler));
}

PluginContext PluginConfigFromRequest(const Request& r) {
  return PluginConfigFromContext(r.Context);
}

const User* UserFromRequest(const Request& r) { return UserFromContext(r.Context); }

}  // namespace vt::backend::httpadapter
