/*
 * Turns the JSON text compiled into the program into an Info record and prints its version or the
 * record as JSON. GetBuildInfo parses the text again on each call, and RunInfoMode formats what it
 * returns.
 */
#include "sdk/backend/buildinfo/buildinfo.h"

#include "build_info_data.h"
#include "core/format.h"
#include "core/json.h"

namespace vt::buildinfo {

Result<Info> Parse(const std::string& json) {
  if (json.empty()) return Error::New("build info was not set when this was compiled");
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(json));
  Info info;
  info.Time = doc.root().Get("time").Int64Or(0);
  info.PluginID = doc.root().Get("pluginID").StringOr("");
  info.Version = doc.root().Get("version").StringOr("");
  return info;
}

Result<Info> GetBuildInfo() { return Parse(VT_BUILD_INFO_JSON); }

std::string ToJSON(const Info& info) {
  JsonWriter w;
  w.BeginObject();
  if (info.Time != 0) w.Key("time").Int(info.Time);
  if (!info.PluginID.empty()) w.Key("pluginID").String(info.PluginID);
  if (!info.Version.empty()) w.Key("version").String(info.Version);
  w.EndObject();
  return w.Take();
}

// The version wins when both flags are set. On failure *out is left untouched; on success its old
// content is replaced.
Error RunInfoMode(bool version, bool buildinfo, std::string* out) {
  if (!version && !buildinfo) return Error::New("build info mode not enabled");
  Result<Info> info = GetBuildInfo();
  if (!info.ok()) return Errorf("get build info: %w", info.error());
  *out = (version ? info->Version : ToJSON(*info)) + "\n";
  return nullptr;
}

}  // namespace vt::buildinfo
