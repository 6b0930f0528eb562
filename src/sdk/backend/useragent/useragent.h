// The host's user agent, as sent in every request's plugin context:
// "Vantrel/<version> (<os>; <arch>)".
//
// Thread-safety: a plain value; Parse is a pure function.
#ifndef VT_SDK_BACKEND_USERAGENT_USERAGENT_H_
#define VT_SDK_BACKEND_USERAGENT_USERAGENT_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt::backend {

class UserAgent {
 public:
  // The user agent of a request that carried none: version "0.0.0", OS and
  // architecture "unknown", flagged unknown.
  static UserAgent Unknown();

  UserAgent(std::string vantrel_version, std::string os, std::string arch)
      : vantrel_version_(std::move(vantrel_version)), os_(std::move(os)), arch_(std::move(arch)) {}

  // Parses the host's text. The whole text must match
  // ^Vantrel/(\d+\.\d+\.\d+(?:\S+)?) \(([a-zA-Z0-9]+); ([a-zA-Z0-9]+)\)$
  // else "invalid user agent format".
  static Result<UserAgent> Parse(std::string_view text);

  const std::string& VantrelVersion() const { return vantrel_version_; }
  const std::string& OS() const { return os_; }
  const std::string& Arch() const { return arch_; }
  bool IsUnknown() const { return unknown_; }
  // "Vantrel/<version> (<os>; <arch>)".
  std::string String() const;

 private:
  std::string vantrel_version_;
  std::string os_;
  std::string arch_;
  bool unknown_ = false;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_USERAGENT_USERAGENT_H_
