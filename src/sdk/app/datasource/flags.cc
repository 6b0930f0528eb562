/*
 * Turns command-line arguments into three booleans and supplies the usage text for when that
 * fails. ParseFlags walks the arguments once, stops at the first that is not a flag, and returns
 * an error at the first unknown name or bad value.
 */
#include "sdk/app/datasource/flags.h"

#include "core/format.h"

namespace vt::datasource {

Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  for (const std::string& arg : args) {
    if (arg == "--") break;
    // A lone "-" ends the flags too. A value must be joined with "=": in "-standalone false" the
    // flag becomes true and parsing ends at "false".
    if (arg.size() < 2 || arg[0] != '-') break;  // flags end at the first non-flag
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value = "true";
    // "--version=0" splits into version and 0; an empty value, as in "-version=", is rejected
    // below.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* target = name == "version"      ? &f.version
                   : name == "buildinfo"  ? &f.buildinfo
                   : name == "standalone" ? &f.standalone
                                          : nullptr;
    if (!target) return Errorf("flag provided but not defined: -%s", name);
    if (value == "1" || value == "t" || value == "T" || value == "true" || value == "TRUE" ||
        value == "True") {
      *target = true;
    } else if (value == "0" || value == "f" || value == "F" || value == "false" ||
               value == "FALSE" || value == "False") {
      *target = false;
    } else {
      return Errorf("invalid boolean value %q for -%s: parse error", value, name);
    }
  }
  return f;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -buildinfo\n"
         "    \tprint build info and exit\n"
         "  -standalone\n"
         "    \tshould this run standalone\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

}  // namespace vt::datasource
