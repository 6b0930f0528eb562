// The plugin's command line: three boolean flags, "-version",
// "-buildinfo" and "-standalone" (also written with "--" or "=true").
#ifndef VT_SDK_APP_DATASOURCE_FLAGS_H_
#define VT_SDK_APP_DATASOURCE_FLAGS_H_

#include <string>
#include <vector>

#include "core/error.h"

namespace vt::datasource {

struct Flags {
  bool version = false;
  bool buildinfo = false;
  bool standalone = false;
};

// Parses the arguments after the program name. An unknown flag or bad
// syntax fails with the text to print before the usage.
Result<Flags> ParseFlags(const std::vector<std::string>& args);
// The usage text printed on a parse failure.
std::string Usage(const std::string& program);

}  // namespace vt::datasource

#endif  // VT_SDK_APP_DATASOURCE_FLAGS_H_
