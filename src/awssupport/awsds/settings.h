// The AWS part of a data source's settings: the auth type enumeration as it
// is stored in JSON, and `AWSDatasourceSettings`.
//
// Thread-safety: plain values and pure functions.
#ifndef VT_AWSSUPPORT_AWSDS_SETTINGS_H_
#define VT_AWSSUPPORT_AWSDS_SETTINGS_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "sdk/backend/plugin_context.h"

namespace vt::awsds {

// Which credential source a data source uses. Stored in JSON as its name;
// any integer may be held (values outside the table come from callers that
// set the number directly).
enum class AuthType : int {
  kDefault = 0,            // "default": the default credential chain
  kCredentials = 1,        // "credentials": a shared credentials profile
  kKeys = 2,               // "keys": access key, secret key, session token
  kEC2IAMRole = 3,         // "ec2_iam_role": the default chain
  kVantrelAssumeRole = 4,  // "vantrel_assume_role": host-provided source keys
};

// The name of a table value; "unknown" for any other number.
std::string_view AuthTypeName(AuthType t);
// Decoding of a JSON text: "keys" 2; "credentials" or "sharedCreds" 1;
// "ec2_iam_role" 3; "vantrel_assume_role" 4; anything else 0.
AuthType ParseAuthType(std::string_view text);
// Decodes the JSON value of "authType"; it must be a string, else
// `invalid value for "authType": expected a string, got <type>`.
Result<AuthType> AuthTypeFromJSON(const JsonValue& v);
// The JSON string of the name.
std::string AuthTypeToJSON(AuthType t);

struct AWSDatasourceSettings {
  std::string Profile;
  std::string Region;
  awsds::AuthType AuthType = awsds::AuthType::kDefault;
  std::string AssumeRoleARN;
  std::string ExternalID;
  std::string VantrelExternalID;
  std::optional<bool> UsePerDatasourceExternalID;
  std::string Endpoint;
  std::string DefaultRegion;
  std::string ProxyType;
  std::string ProxyUrl;
  std::string ProxyUsername;

  // Secrets: never in JSON, never logged.
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::string ProxyPassword;

  // Fills the JSON fields from the members of `object` (exact name, else
  // case-insensitive; unknown members ignored, absent ones leave the field
  // as it is). A member of the wrong JSON type fails with
  // `invalid value for "<key>": expected <type>, got <type>`; null is
  // accepted as "no value". Used by records that embed these settings.
  Error DecodeMembers(const JsonValue& object);
  // Appends this record's JSON members (not the secrets) to an open object.
  void WriteMembers(JsonWriter& w) const;
  // The JSON object of the non-secret fields.
  std::string ToJSON() const;

  // For data sources that keep only AWS settings: decodes JSONData when it
  // is longer than one byte ("could not unmarshal DatasourceSettings json:
  // %w"), puts DefaultRegion in place of an empty or "default" region, takes
  // the instance's Database field as the profile when none is set, and
  // reads the secrets "accessKey", "secretKey", "sessionToken" and
  // "proxyPassword".
  Error Load(const backend::DataSourceInstanceSettings& config);
};

}  // namespace vt::awsds

#endif  // VT_AWSSUPPORT_AWSDS_SETTINGS_H_
