// Redaction of secrets from any text that shows an HTTP request: HAR
// documents, error texts, logs and span attributes all go through the one
// list and the functions below, so a name that is secret in one of them is
// secret in all of them.
//
// Header names are compared without regard to case. Query parameter names
// are compared after percent-decoding, also without regard to case, so that
// "Pass%77ord" is caught like "password".
//
// Thread-safety: a `Redactor` is an immutable value; const methods may be
// called from any thread. The free functions are pure.
#ifndef VT_CORE_REDACT_H_
#define VT_CORE_REDACT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt {

// What a secret value is replaced with.
inline constexpr std::string_view kRedacted = "REDACTED";

// Headers whose values carry credentials on every request.
bool IsSensitiveHeader(std::string_view name);
// Query parameters whose values carry credentials; `name` is decoded.
bool IsSensitiveQueryParam(std::string_view name);

// `url` with its user information removed and the value of every
// sensitive query parameter replaced by "REDACTED" (the names, the order
// and the fragment stay). When `params` is set, it receives the query's
// parameters decoded, in order, with the same values redacted.
std::string RedactURL(std::string_view url,
                      std::vector<std::pair<std::string, std::string>>* params = nullptr);

// The shared list plus the names a data source declares secret (its
// custom headers, whose values come from its secure settings).
class Redactor {
 public:
  Redactor() = default;
  explicit Redactor(std::vector<std::string> extra_header_names);

  bool IsSensitiveHeader(std::string_view name) const;
  // `value`, or "REDACTED" when `name` is sensitive.
  std::string HeaderValue(std::string_view name, std::string_view value) const;

 private:
  std::vector<std::string> extra_;  // lower case
};

}  // namespace vt

#endif  // VT_CORE_REDACT_H_
