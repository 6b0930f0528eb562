/*
 * Looks variables up in a fixed map that copies share or, when no map is held, in the live process
 * environment.
 */
#include "aws/credentials/environment.h"

#include <cstdlib>

namespace vt::aws {

Environment Environment::Process() { return Environment(); }

Environment Environment::FromMap(std::map<std::string, std::string> vars) {
  Environment e;
  e.vars_ = std::make_shared<const std::map<std::string, std::string>>(std::move(vars));
  return e;
}

std::optional<std::string> Environment::Lookup(std::string_view name) const {
  if (vars_) {
    auto it = vars_->find(std::string(name));
    // A name missing from the map counts as unset; the process environment is not consulted.
    if (it == vars_->end()) return std::nullopt;
    return it->second;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace vt::aws
