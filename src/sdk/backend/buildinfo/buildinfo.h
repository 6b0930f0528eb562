// Build information embedded at build time as a JSON text (the compile
// definition VT_BUILD_INFO_JSON) and the "-version"/"-buildinfo" mode.
#ifndef VT_SDK_BACKEND_BUILDINFO_BUILDINFO_H_
#define VT_SDK_BACKEND_BUILDINFO_BUILDINFO_H_

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vt::buildinfo {

struct Info {
  int64_t Time = 0;  // milliseconds since the Unix epoch
  std::string PluginID;
  std::string Version;
};

// Parses an embedded JSON text; an empty text is "build info was not set
// when this was compiled".
Result<Info> Parse(const std::string& json);
// The embedded record.
Result<Info> GetBuildInfo();
// Compact JSON with "time", "pluginID", "version", each left out when empty
// or zero.
std::string ToJSON(const Info& info);

// Prints the version ("version") or the JSON record ("buildinfo") and a
// line break to `out`. Without either flag fails with "build info mode not
// enabled".
Error RunInfoMode(bool version, bool buildinfo, std::string* out);

}  // namespace vt::buildinfo

#endif  // VT_SDK_BACKEND_BUILDINFO_BUILDINFO_H_
