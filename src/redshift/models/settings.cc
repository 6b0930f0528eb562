/*
 * Fills a data source's settings record from its stored JSON and secret values, then lets
 * connection arguments override the region and database. Load parses the JSON and passes the root
 * to Decode, which has the AWS base read its members before Redshift's own are read. The first
 * error ends the decoding, and members read before it stay in the record. Apply belongs after
 * Load, because "__default" resolves to the DefaultRegion that loading supplied.
 */
#include "redshift/models/settings.h"

#include "core/format.h"
#include "core/input_error.h"
#include "core/json.h"

namespace vt::redshift::models {

namespace {

// Reads member `key` of `obj` into `dest`; absent or null leaves it.
Error ReadString(const JsonValue& obj, std::string_view key, std::string* dest) {
  JsonValue v = obj.Get(key);
  if (!v.valid() || v.IsNull()) return nullptr;
  if (!v.IsString()) return FieldTypeError(key, "a string", v.TypeName());
  *dest = std::string(*v.GetString());
  return nullptr;
}

// Works like ReadString: absent or null keeps the current value. Nothing is converted, so the
// number 1 is an error and not true.
Error ReadBool(const JsonValue& obj, std::string_view key, bool* dest) {
  JsonValue v = obj.Get(key);
  if (!v.valid() || v.IsNull()) return nullptr;
  if (!v.IsBool()) return FieldTypeError(key, "a boolean", v.TypeName());
  *dest = *v.GetBool();
  return nullptr;
}

Error Decode(const JsonValue& root, RedshiftDataSourceSettings* s) {
  // The AWS settings, at the top level; this also refuses a root that is
  // not an object.
  VT_RETURN_IF_ERROR(s->DecodeMembers(root));
  // Redshift's own.
  VT_RETURN_IF_ERROR(ReadString(root, "clusterIdentifier", &s->ClusterIdentifier));
  VT_RETURN_IF_ERROR(ReadString(root, "workgroupName", &s->WorkgroupName));
  VT_RETURN_IF_ERROR(ReadString(root, "database", &s->Database));
  VT_RETURN_IF_ERROR(ReadBool(root, "useServerless", &s->UseServerless));
  VT_RETURN_IF_ERROR(ReadBool(root, "useManagedSecret", &s->UseManagedSecret));
  VT_RETURN_IF_ERROR(ReadBool(root, "withEvent", &s->WithEvent));
  VT_RETURN_IF_ERROR(ReadString(root, "dbUser", &s->DBUser));
  JsonValue secret = root.Get("managedSecret");
  // The object may be absent or null. Errors from its members name only the inner key, such as
  // "name", without "managedSecret".
  if (secret.valid() && !secret.IsNull()) {
    if (!secret.IsObject()) return FieldTypeError("managedSecret", "an object", secret.TypeName());
    VT_RETURN_IF_ERROR(ReadString(secret, "name", &s->ManagedSecret.Name));
    VT_RETURN_IF_ERROR(ReadString(secret, "arn", &s->ManagedSecret.ARN));
  }
  return nullptr;
}

std::string SecretOr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

Error RedshiftDataSourceSettings::Load(const backend::DataSourceInstanceSettings& settings) {
  // Text of zero or one byte is skipped without parsing, so "x" loads without an error although it
  // is not JSON.
  if (settings.JSONData.size() > 1) {
    Result<JsonDocument> doc = JsonDocument::Parse(settings.JSONData);
    Error err = doc.ok() ? Decode(doc->root(), this) : doc.error();
    if (err) return Errorf("could not unmarshal DatasourceSettings json: %w", err);
  }
  // Reached only when decoding succeeded. A secret missing from the map sets its field to empty,
  // replacing what the record held.
  AccessKey = SecretOr(settings.DecryptedSecureJSONData, "accessKey");
  SecretKey = SecretOr(settings.DecryptedSecureJSONData, "secretKey");
  SessionToken = SecretOr(settings.DecryptedSecureJSONData, "sessionToken");
  Config = settings;
  return nullptr;
}

void RedshiftDataSourceSettings::Apply(const sqlutil::Options& options) {
  auto get = [&](std::string_view key) {
    auto it = options.find(std::string(key));
    // An absent argument and an empty one look the same from here on, and both leave the setting
    // alone.
    return it == options.end() ? std::string() : it->second;
  };
  std::string region = get(kRegionArgument);
  std::string database = get(kDatabaseArgument);
  // "__default" replaces the region even when DefaultRegion is empty, whereas for the database it
  // keeps the configured value.
  if (!region.empty()) Region = region == kDefaultArgument ? DefaultRegion : region;
  if (!database.empty() && database != kDefaultArgument) Database = database;
}

}  // namespace vt::redshift::models
