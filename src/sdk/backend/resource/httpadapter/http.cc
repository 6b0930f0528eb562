/*
 * Implements the request lookups, query parsing, function adapter and answer helpers that handlers
 * rely on. Query text is split first and decoded afterwards, and lookups of something absent
 * return an empty string. The answer helpers complete the headers before they set the status and
 * write the body.
 */
#include "sdk/backend/resource/httpadapter/http.h"

#include "core/encoding.h"
#include "core/text.h"

namespace vt::backend::httpadapter {
namespace {

class FuncHandler final : public Handler {
 public:
  explicit FuncHandler(HandlerFunc fn) : fn_(std::move(fn)) {}
  void ServeHTTP(ResponseWriter& w, const Request& r) override { fn_(w, r); }

 private:
  HandlerFunc fn_;
};

}  // namespace

std::string Request::Target() const {
  if (RawQuery.empty()) return Path;
  return Path + "?" + RawQuery;
}

std::string Request::HeaderValue(std::string_view key) const { return GetHTTPHeader(Header, key); }

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view key) const {
  // Parses the whole query again on each call, so code that reads many parameters does better to
  // call ParseQuery once.
  std::multimap<std::string, std::string> params = ParseQuery(RawQuery);
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

std::multimap<std::string, std::string> ParseQuery(std::string_view raw_query) {
  std::multimap<std::string, std::string> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding after the split keeps an escaped separator as data: "a=x%26y" gives one parameter
    // with the value "x&y". A pair without "=", such as "flag", gets an empty value.
    out.emplace(PercentDecode(key, true), PercentDecode(value, true));
  }
  return out;
}

std::shared_ptr<Handler> HandlerFromFunc(HandlerFunc fn) {
  return std::make_shared<FuncHandler>(std::move(fn));
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  HeaderMap& h = w.Header();
  // A length set earlier would describe another body than the one written here.
  h.erase("Content-Length");
  h["Content-Type"] = {"text/plain; charset=utf-8"};
  h["X-Content-Type-Options"] = {"nosniff"};
  w.WriteHeader(status);
  w.Write(std::string(text) + "\n");
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header()["Content-Type"] = {"application/json"};
  // Must precede Write, which would otherwise fix the status at 200.
  w.WriteHeader(status);
  w.Write(json);
}

}  // namespace vt::backend::httpadapter
