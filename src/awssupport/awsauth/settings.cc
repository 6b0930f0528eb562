/*
 * Reduces the settings that select an AWS configuration to one 64-bit number by chaining Fnv1 from
 * field to field; the auth type goes through GetAuthType, so an explicit name and the matching
 * legacy value hash alike.
 */
#include "awssupport/awsauth/settings.h"

namespace vt::awsauth {

uint64_t Fnv1(uint64_t h, std::string_view data) {
  for (unsigned char c : data) {
    h *= kFnvPrime64;
    h ^= c;
  }
  return h;
}

awsauth::AuthType Settings::GetAuthType() const {
  if (!AuthType.empty()) return AuthType;
  return std::string(awsds::AuthTypeName(LegacyAuthType));
}

uint64_t Settings::Hash() const {
  uint64_t h = kFnvOffset64;
  for (const std::string& s :
       {GetAuthType(), AccessKey, SecretKey, Region, CredentialsPath, CredentialsProfile,
        AssumeRoleARN, Endpoint, ExternalID, VantrelExternalID}) {
    h = Fnv1(h, s);
  }
  // Unset and false both give the byte 0, so they hash alike.
  const char flag = UsePerDatasourceExternalID.value_or(false) ? 1 : 0;
  h = Fnv1(h, std::string_view(&flag, 1));
  if (PerDatasourceProxySettings) {
    const auto& p = *PerDatasourceProxySettings;
    for (const std::string* s : {&p.ProxyType, &p.ProxyUrl, &p.ProxyUsername, &p.ProxyPassword}) {
      h = Fnv1(h, *s);
    }
  }
  return h;
}

}  // namespace vt::awsauth
