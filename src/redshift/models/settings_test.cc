// Loading the Redshift settings from instance settings and applying
// connection arguments.
#include "redshift/models/settings.h"

#include <gtest/gtest.h>

namespace vt::redshift::models {
namespace {

backend::DataSourceInstanceSettings Instance(std::string json) {
  backend::DataSourceInstanceSettings s;
  s.ID = 7;
  s.UID = "uid";
  s.JSONData = std::move(json);
  // Has no session token, and carries a proxy password that Load does not copy, so the tests can
  // check that both fields stay empty.
  s.DecryptedSecureJSONData = {{"accessKey", "AK"}, {"secretKey", "SK"}, {"proxyPassword", "PP"}};
  return s;
}

TEST(SettingsTest, LoadsEveryKeyMatchingCaseInsensitively) {
  RedshiftDataSourceSettings s;
  // One key is in capitals to show matching without regard to case, and "unknown" holds an array
  // to show that unrecognised members are ignored whatever their type.
  ASSERT_TRUE(s.Load(Instance(R"({
      "CLUSTERIDENTIFIER": "c1", "workgroupName": "wg", "database": "dev", "useServerless": true,
      "useManagedSecret": true, "withEvent": true, "dbUser": "u",
      "managedSecret": {"name": "n", "arn": "a"}, "region": "eu-west-1", "defaultRegion": "us-east-1",
      "authType": "keys", "assumeRoleARN": "role", "externalId": "ext", "profile": "p",
      "endpoint": "http://e", "usePerDatasourceExternalId": true, "unknown": [1, 2]})"))
                  .ok());
  EXPECT_EQ(s.ClusterIdentifier, "c1");
  EXPECT_EQ(s.WorkgroupName, "wg");
  EXPECT_EQ(s.Database, "dev");
  EXPECT_TRUE(s.UseServerless);
  EXPECT_TRUE(s.UseManagedSecret);
  EXPECT_TRUE(s.WithEvent);
  EXPECT_EQ(s.DBUser, "u");
  EXPECT_EQ(s.ManagedSecret.Name, "n");
  EXPECT_EQ(s.ManagedSecret.ARN, "a");
  EXPECT_EQ(s.Region, "eu-west-1");
  EXPECT_EQ(s.DefaultRegion, "us-east-1");
  EXPECT_EQ(s.AuthType, awsds::AuthType::kKeys);
  EXPECT_EQ(s.AssumeRoleARN, "role");
  EXPECT_EQ(s.ExternalID, "ext");
  EXPECT_EQ(s.Profile, "p");
  EXPECT_EQ(s.Endpoint, "http://e");
  EXPECT_EQ(s.UsePerDatasourceExternalID, std::optional<bool>(true));
  EXPECT_EQ(s.AccessKey, "AK");
  EXPECT_EQ(s.SecretKey, "SK");
  EXPECT_EQ(s.SessionToken, "");
  // Still empty although the instance holds "proxyPassword": Load takes only the access key,
  // secret key and session token from the secrets.
  EXPECT_EQ(s.ProxyPassword, "");
  EXPECT_EQ(s.Config.UID, "uid");
}

TEST(SettingsTest, ShortJSONIsNotDecodedButSecretsAndConfigAreSet) {
  // "x" would fail to parse, so success shows that the length check comes before the parser.
  for (std::string json : {"", "x"}) {
    RedshiftDataSourceSettings s;
    ASSERT_TRUE(s.Load(Instance(json)).ok()) << json;
    EXPECT_EQ(s.ClusterIdentifier, "");
    EXPECT_EQ(s.Region, "");
    EXPECT_EQ(s.AccessKey, "AK");
    EXPECT_EQ(s.Config.ID, 7);
  }
}

TEST(SettingsTest, MalformedJSONFails) {
  // In order: a root that is not an object, a wrong type in a Redshift member, a wrong type in an
  // AWS member, and text that does not parse. All must carry the same prefix.
  for (std::string json : {"[1]", R"({"useServerless": 1})", R"({"authType": 2})", "{nope"}) {
    RedshiftDataSourceSettings s;
    Error err = s.Load(Instance(json));
    ASSERT_TRUE(err) << json;
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind("could not unmarshal DatasourceSettings json: ", 0), 0u)
        << err.Message();
  }
  RedshiftDataSourceSettings s;
  // A string that names no known type is accepted and becomes kDefault; only a value that is not a
  // string fails, as with the 2 above.
  ASSERT_TRUE(s.Load(Instance(R"({"authType": "whatever"})")).ok());
  EXPECT_EQ(s.AuthType, awsds::AuthType::kDefault);
}

TEST(SettingsTest, ApplyRegionAndDatabase) {
  struct Case {
    sqlutil::Options args;
    std::string region, database;
  };
  // DefaultRegion is never set on these records, so a region of "__default" yields an empty one
  // and not the stored "eu-central-1". The last row adds "schema" to show that other arguments
  // have no effect.
  const Case cases[] = {
      {{}, "eu-central-1", "stored"},
      {{{"region", "__default"}}, "", "stored"},
      {{{"region", "eu-west-1"}, {"database", "dev"}}, "eu-west-1", "dev"},
      {{{"database", "__default"}}, "eu-central-1", "stored"},
      {{{"database", ""}, {"schema", "x"}}, "eu-central-1", "stored"},
  };
  for (const Case& c : cases) {
    RedshiftDataSourceSettings s;
    s.Region = "eu-central-1";
    s.Database = "stored";
    s.Apply(c.args);
    EXPECT_EQ(s.Region, c.region);
    EXPECT_EQ(s.Database, c.database);
  }
}

}  // namespace
}  // namespace vt::redshift::models
