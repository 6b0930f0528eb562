/*
 * Converts the AWS settings of a data source between stored JSON and a plain record. Load parses
 * the text, hands its root to DecodeMembers, then fills in fallbacks and copies the secrets from
 * the decrypted map. ToJSON goes the other way through WriteMembers, which leaves the secrets out.
 * Auth types are stored as names, mapped by AuthTypeName and ParseAuthType.
 */
#include "awssupport/awsds/settings.h"

#include "core/format.h"
#include "core/input_error.h"

namespace vt::awsds {

std::string_view AuthTypeName(AuthType t) {
  switch (t) {
    case AuthType::kDefault:
      return "default";
    case AuthType::kCredentials:
      return "credentials";
    case AuthType::kKeys:
      return "keys";
    case AuthType::kEC2IAMRole:
      return "ec2_iam_role";
    case AuthType::kVantrelAssumeRole:
      return "vantrel_assume_role";
  }
  // A number outside the table, such as 7, becomes "unknown", which ParseAuthType reads back as
  // kDefault.
  return "unknown";
}

AuthType ParseAuthType(std::string_view text) {
  if (text == "keys") return AuthType::kKeys;
  // "sharedCreds" is accepted on reading only; writing the value back gives "credentials".
  if (text == "credentials" || text == "sharedCreds") return AuthType::kCredentials;
  if (text == "ec2_iam_role") return AuthType::kEC2IAMRole;
  if (text == "vantrel_assume_role") return AuthType::kVantrelAssumeRole;
  return AuthType::kDefault;
}

Result<AuthType> AuthTypeFromJSON(const JsonValue& v) {
  if (!v.IsString()) return FieldTypeError("authType", "a string", v.TypeName());
  return ParseAuthType(*v.GetString());
}

std::string AuthTypeToJSON(AuthType t) {
  std::string out;
  AppendJsonString(out, AuthTypeName(t));
  return out;
}

Error AWSDatasourceSettings::DecodeMembers(const JsonValue& object) {
  if (!object.IsObject()) return ValueTypeError("settings", "an object", object.TypeName());
  struct StringField {
    std::string_view key;
    std::string* field;
  };
  // Pointers into this record let one loop apply the same null and type rules to each plain string
  // member.
  const StringField strings[] = {
      {"profile", &Profile},
      {"region", &Region},
      {"assumeRoleARN", &AssumeRoleARN},
      {"externalId", &ExternalID},
      {"vantrelExternalId", &VantrelExternalID},
      {"endpoint", &Endpoint},
      {"defaultRegion", &DefaultRegion},
      {"proxyType", &ProxyType},
      {"proxyUrl", &ProxyUrl},
      {"proxyUsername", &ProxyUsername},
  };
  for (const StringField& f : strings) {
    JsonValue v = object.Get(f.key);
    if (!v.valid() || v.IsNull()) continue;
    // Stops at the first wrong type; fields earlier in the table have already been overwritten by
    // then.
    if (!v.IsString()) return FieldTypeError(f.key, "a string", v.TypeName());
    *f.field = std::string(*v.GetString());
  }
  if (JsonValue v = object.Get("authType"); v.valid() && !v.IsNull()) {
    Result<awsds::AuthType> t = AuthTypeFromJSON(v);
    if (!t.ok()) return t.error();
    this->AuthType = *t;
  }
  if (JsonValue v = object.Get("usePerDatasourceExternalId"); v.valid() && !v.IsNull()) {
    if (!v.IsBool()) return FieldTypeError("usePerDatasourceExternalId", "a boolean", v.TypeName());
    UsePerDatasourceExternalID = *v.GetBool();
  }
  return nullptr;
}

void AWSDatasourceSettings::WriteMembers(JsonWriter& w) const {
  w.Key("profile").String(Profile);
  w.Key("region").String(Region);
  w.Key("authType").Raw(AuthTypeToJSON(this->AuthType));
  w.Key("assumeRoleARN").String(AssumeRoleARN);
  w.Key("externalId").String(ExternalID);
  if (!VantrelExternalID.empty()) w.Key("vantrelExternalId").String(VantrelExternalID);
  // An unset flag is omitted, while an explicit false is written, so the two stay distinct when
  // read back.
  if (UsePerDatasourceExternalID)
    w.Key("usePerDatasourceExternalId").Bool(*UsePerDatasourceExternalID);
  w.Key("endpoint").String(Endpoint);
  w.Key("defaultRegion").String(DefaultRegion);
  w.Key("proxyType").String(ProxyType);
  w.Key("proxyUrl").String(ProxyUrl);
  w.Key("proxyUsername").String(ProxyUsername);
}

std::string AWSDatasourceSettings::ToJSON() const {
  JsonWriter w;
  w.BeginObject();
  WriteMembers(w);
  w.EndObject();
  return w.Take();
}

Error AWSDatasourceSettings::Load(const backend::DataSourceInstanceSettings& config) {
  // Text of zero or one byte is not parsed, and the JSON fields keep the values they had.
  if (config.JSONData.size() > 1) {
    Result<JsonDocument> doc = JsonDocument::Parse(config.JSONData);
    Error err = doc.ok() ? DecodeMembers(doc->root()) : doc.error();
    if (err) return Errorf("could not unmarshal DatasourceSettings json: %w", err);
  }
  // Must follow decoding, which fills both regions: "default" with a defaultRegion of "eu-west-1"
  // becomes "eu-west-1". Without a defaultRegion the result is empty.
  if (Region.empty() || Region == "default") Region = DefaultRegion;
  if (Profile.empty()) Profile = config.Database;
  // A missing secret yields an empty string, so loading again also clears a value set earlier.
  auto secret = [&](const char* key) {
    auto it = config.DecryptedSecureJSONData.find(key);
    return it == config.DecryptedSecureJSONData.end() ? std::string() : it->second;
  };
  AccessKey = secret("accessKey");
  SecretKey = secret("secretKey");
  SessionToken = secret("sessionToken");
  ProxyPassword = secret("proxyPassword");
  return nullptr;
}

}  // namespace vt::awsds
