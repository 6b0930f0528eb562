// The process environment as the AWS configuration sees it.
//
// Credential and region resolution read environment variables through an
// `Environment` rather than getenv, so that a test can resolve against a
// fixed set of variables while other threads run.
//
// Thread-safety: an Environment is an immutable value.
#ifndef VT_AWS_CREDENTIALS_ENVIRONMENT_H_
#define VT_AWS_CREDENTIALS_ENVIRONMENT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vt::aws {

class Environment {
 public:
  // The process's own environment, read at each look-up.
  static Environment Process();
  // Exactly the given variables.
  static Environment FromMap(std::map<std::string, std::string> vars);

  // The variable's value when it is set (possibly empty).
  std::optional<std::string> Lookup(std::string_view name) const;
  // The value, or empty when unset.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }

 private:
  std::shared_ptr<const std::map<std::string, std::string>> vars_;  // null: process
};

}  // namespace vt::aws

#endif  // VT_AWS_CREDENTIALS_ENVIRONMENT_H_
