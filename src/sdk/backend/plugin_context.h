// The plain request model shared by every layer: who is calling, for which
// data source, with which host configuration.
//
// All types are plain values, created per call and owned by the call.
// Multiple threads may read one value concurrently; mutation needs external
// synchronization.
#ifndef VT_SDK_BACKEND_PLUGIN_CONTEXT_H_
#define VT_SDK_BACKEND_PLUGIN_CONTEXT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/shared_string.h"
#include "core/time.h"
#include "sdk/backend/config/config.h"
#include "sdk/backend/useragent/useragent.h"

namespace vt::backend {

struct User {
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Role;
};

// Settings of an app plugin (kept for completeness; this plugin is a data
// source).
struct AppInstanceSettings {
  std::string JSONData;
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Time Updated;
  std::string APIVersion;
};

// One configured data source. Several modules keep a copy of it for as
// long as the data source's instance lives: its name and settings JSON,
// which may be large, are shared by the copies.
struct DataSourceInstanceSettings {
  int64_t ID = 0;
  std::string UID;
  std::string Type;  // the plugin ID of the request
  SharedString Name;
  std::string URL;
  std::string User;
  std::string Database;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  SharedString JSONData;  // raw JSON text of the non-secret settings
  // Secret name to clear value. Never log or format these values.
  std::map<std::string, std::string> DecryptedSecureJSONData;
  Time Updated;
  std::string APIVersion;
};

struct PluginContext {
  int64_t OrgID = 0;
  std::string PluginID;
  std::string PluginVersion;
  std::optional<backend::User> User;
  std::optional<backend::AppInstanceSettings> AppInstanceSettings;
  std::optional<backend::DataSourceInstanceSettings> DataSourceInstanceSettings;
  VantrelCfg VantrelConfig;
  std::optional<backend::UserAgent> UserAgent;
  std::string APIVersion;
  std::string Namespace;
};

}  // namespace vt::backend

#endif  // VT_SDK_BACKEND_PLUGIN_CONTEXT_H_
