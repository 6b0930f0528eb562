// Forwarded HTTP headers of requests.
//
// Requests whose headers are a string map (query, chunked query, health and
// stream requests) store forwarded headers under "http_" + name, except for
// Authorization, X-Id-Token and Cookie, which the host may also send
// without the prefix. Resource requests carry real header lists.
//
// These functions mutate the map they are given; they must not be used on
// one map from several threads at once.
#ifndef VT_SDK_BACKEND_HEADERS_H_
#define VT_SDK_BACKEND_HEADERS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vt::backend {

using StringMap = std::map<std::string, std::string>;
using HeaderMap = std::map<std::string, std::vector<std::string>>;

inline constexpr std::string_view kHTTPHeaderPrefix = "http_";

// String-map form.
void SetHTTPHeader(StringMap& headers, std::string_view key, std::string_view value);
void DeleteHTTPHeader(StringMap& headers, std::string_view key);
std::string GetHTTPHeader(const StringMap& headers, std::string_view key);
HeaderMap GetHTTPHeaders(const StringMap& headers);

// Header-list form.
void SetHTTPHeader(HeaderMap& headers, std::string_view key, std::string_view value);
void DeleteHTTPHeader(HeaderMap& headers, std::string_view key);
std::string GetHTTPHeader(const HeaderMap& headers, std::string_view key);
HeaderMap GetHTTPHeaders(const HeaderMap& headers);

// Gives a request type with a `Headers` member the four accessors.
template <class Derived>
class HTTPHeaderAccessors {
 public:
  void SetHTTPHeader(std::string_view key, std::string_view value) {
    backend::SetHTTPHeader(self().Headers, key, value);
  }
  void DeleteHTTPHeader(std::string_view key) { backend::DeleteHTTPHeader(self().Headers, key); }
  std::string GetHTTPHeader(std::string_view key) const {
    return backend::GetHTTPHeader(self().Headers, key);
  }
  HeaderMap GetHTTPHeaders() const { return backend::GetHTTPHeaders(self().Headers); }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_HEADERS_H_
