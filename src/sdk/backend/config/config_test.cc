#include "sdk/backend/config/config.h"

#include <gtest/gtest.h>

namespace vt::backend {
namespace {

using Map = std::map<std::string, std::string>;

TEST(VantrelCfgTest, FeatureTogglesSplitOnCommaOnly) {
  VantrelCfg cfg(Map{{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "a,ttlPluginInstanceManager, b"}});
  FeatureToggles t = cfg.FeatureToggles();
  EXPECT_TRUE(t.IsEnabled("a"));
  EXPECT_TRUE(t.IsEnabled("ttlPluginInstanceManager"));
  EXPECT_TRUE(t.IsEnabled(" b"));
  EXPECT_FALSE(t.IsEnabled("b"));
  EXPECT_TRUE(VantrelCfg(Map{{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}})
                  .FeatureToggles()
                  .enabled()
                  .empty());
  EXPECT_TRUE(VantrelCfg().FeatureToggles().enabled().empty());
}

TEST(VantrelCfgTest, SQLFailsAtFirstMissingOrMalformedKey) {
  Map full{{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", "10"},
           {"VT_SQL_MAX_IDLE_CONNS_DEFAULT", "5"},
           {"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "60"},
           {"VT_SQL_ROW_LIMIT", "1000"}};
  auto ok = VantrelCfg(full).SQL();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->RowLimit, 1000);
  EXPECT_EQ(ok->DefaultMaxOpenConns, 10);
  EXPECT_EQ(ok->DefaultMaxIdleConns, 5);
  EXPECT_EQ(ok->DefaultMaxConnLifetimeSeconds, 60);

  struct Case {
    const char* key;
    const char* value;  // nullptr: remove
    const char* want;
  };
  for (const Case& c : {
           Case{"VT_SQL_MAX_OPEN_CONNS_DEFAULT", nullptr,
                "SQLDatasourceMaxOpenConnsDefault not set in config"},
           Case{"VT_SQL_MAX_IDLE_CONNS_DEFAULT", "x",
                "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
           Case{"VT_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", nullptr,
                "SQLDatasourceMaxConnLifetimeDefault not set in config"},
           Case{"VT_SQL_ROW_LIMIT", nullptr, "RowLimit not set in config"},
           Case{"VT_SQL_ROW_LIMIT", "1e3", "RowLimit in config is not a valid integer"},
       }) {
    Map m = full;
    if (c.value) {
      m[c.key] = c.value;
    } else {
      m.erase(c.key);
    }
    auto r = VantrelCfg(m).SQL();
    ASSERT_FALSE(r.ok()) << c.key;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(VantrelCfgTest, ResponseLimitAndAppURL) {
  EXPECT_EQ(VantrelCfg(Map{{"VT_RESPONSE_LIMIT", "123"}}).ResponseLimit(), 123);
  EXPECT_EQ(VantrelCfg(Map{{"VT_RESPONSE_LIMIT", "12x"}}).ResponseLimit(), 0);
  EXPECT_EQ(VantrelCfg().ResponseLimit(), 0);
  EXPECT_EQ(*VantrelCfg(Map{{"VT_APP_URL", "http://h/"}}).AppURL(), "http://h/");
  unsetenv("VT_APP_URL");
  EXPECT_EQ(VantrelCfg().AppURL().error().Message(),
            "app URL not set in config. A more recent version of Vantrel may be required");
  setenv("VT_APP_URL", "http://env/", 1);
  EXPECT_EQ(*VantrelCfg().AppURL(), "http://env/");
  unsetenv("VT_APP_URL");
}

TEST(VantrelCfgTest, EqualAndDiff) {
  VantrelCfg a(Map{{"k1", "v1"}, {"k2", "v2"}});
  VantrelCfg b(Map{{"k1", "v1"}, {"k2", "other"}, {"k3", "v3"}});
  EXPECT_TRUE(Equal(VantrelCfg(), VantrelCfg()));
  EXPECT_FALSE(Equal(VantrelCfg(), VantrelCfg(Map{})));
  EXPECT_TRUE(Equal(a, VantrelCfg(Map{{"k2", "v2"}, {"k1", "v1"}})));
  EXPECT_FALSE(Equal(a, b));
  EXPECT_EQ(Diff(a, b), (std::vector<std::string>{"k2", "k3"}));
  EXPECT_EQ(Diff(VantrelCfg(), a), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(Diff(a, a).empty());
}

TEST(VantrelCfgTest, ProxyHash) {
  // Content bytes 01 02 03 04 05: the fingerprint is Base64 of 03 04 05.
  const char* kKey = "-----BEGIN PRIVATE KEY-----\nAQIDBAU=\n-----END PRIVATE KEY-----\n";
  const char* kCert = "-----BEGIN CERTIFICATE-----\nAQIDBAU=\n-----END CERTIFICATE-----\n";
  const char* kShort = "-----BEGIN PRIVATE KEY-----\nAQI=\n-----END PRIVATE KEY-----\n";
  auto hash = [](const char* v) {
    return VantrelCfg(Map{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", v}}).ProxyHash();
  };
  EXPECT_EQ(hash(kKey), "AwQF");
  EXPECT_EQ(hash(kCert), "");
  EXPECT_EQ(hash(kShort), "");
  EXPECT_EQ(hash("not pem"), "");
  EXPECT_EQ(VantrelCfg().ProxyHash(), "");
}

TEST(VantrelCfgTest, Proxy) {
  EXPECT_FALSE(VantrelCfg().Proxy()->has_value());
  Map m{{"VT_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
        {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/a /b"},
        {"VT_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "p:1"},
        {"VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "True"}};
  auto p = VantrelCfg(m).Proxy();
  ASSERT_TRUE(p.ok() && p->has_value());
  EXPECT_EQ((*p)->RootCAs, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ((*p)->ProxyAddress, "p:1");
  EXPECT_TRUE((*p)->AllowInsecure);
  m["VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"] = "yes";
  EXPECT_EQ(VantrelCfg(m).Proxy().error().Message(),
            "parsing VT_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "invalid boolean \"yes\": expected true or false");
}

}  // namespace
}  // namespace vt::backend
