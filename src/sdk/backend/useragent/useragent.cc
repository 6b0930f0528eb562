/*
 * Converts between the host's user agent text and its three parts, with a flagged placeholder for
 * requests without one.
 */
#include "sdk/backend/useragent/useragent.h"

#include <re2/re2.h>

namespace vt::backend {

UserAgent UserAgent::Unknown() {
  UserAgent ua("0.0.0", "unknown", "unknown");
  // Parsing the placeholder's own text does not set this flag.
  ua.unknown_ = true;
  return ua;
}

Result<UserAgent> UserAgent::Parse(std::string_view text) {
  // RE2's \s is [\t\n\f\r ], the same class the host's pattern means.
  static const RE2 kPattern(
      R"(Vantrel/([0-9]+\.[0-9]+\.[0-9]+(?:[^\s]+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\))");
  std::string version, os, arch;
  // FullMatch anchors both ends, and the non-capturing suffix group leaves exactly three captures.
  if (!RE2::FullMatch(text, kPattern, &version, &os, &arch)) {
    return Error::New("invalid user agent format");
  }
  return UserAgent(std::move(version), std::move(os), std::move(arch));
}

std::string UserAgent::String() const {
  return "Vantrel/" + vantrel_version_ + " (" + os_ + "; " + arch_ + ")";
}

}  // namespace vt::backend
