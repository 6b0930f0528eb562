#include "sdk/instances/instance_provider.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"

namespace vt::instances {
namespace {

backend::PluginContext Ctx(int64_t id, int64_t updated_ns, int32_t offset = 0,
                           std::map<std::string, std::string> cfg = {}) {
  backend::PluginContext pc;
  backend::DataSourceInstanceSettings s;
  s.ID = id;
  s.Updated = Time::FromUnixNanos(updated_ns, offset);
  s.JSONData = R"({"a":1})";
  pc.DataSourceInstanceSettings = s;
  pc.VantrelConfig = backend::VantrelCfg(std::move(cfg));
  return pc;
}

std::shared_ptr<instancemgmt::InstanceProvider> Provider() {
  return NewInstanceProvider([](const Context&, backend::DataSourceInstanceSettings) {
    return Result<instancemgmt::InstancePtr>(std::make_shared<instancemgmt::Instance>());
  });
}

TEST(InstanceProviderTest, Keys) {
  auto p = Provider();
  Context bg = Context::Background();
  EXPECT_EQ(*p->GetKey(bg, Ctx(7, 1)), "7##");
  EXPECT_EQ(*p->GetKey(backend::WithTenantID(bg, "t1"), Ctx(7, 1)), "7#t1#");
  EXPECT_NE(*p->GetKey(backend::WithTenantID(bg, "t2"), Ctx(7, 1)),
            *p->GetKey(backend::WithTenantID(bg, "t1"), Ctx(7, 1)));
  Result<std::string> none = p->GetKey(bg, backend::PluginContext{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "data source instance settings cannot be nil");
}

TEST(InstanceProviderTest, OutOfDateOnlyForSettingsTimeOrConfig) {
  auto p = Provider();
  const std::map<std::string, std::string> toggles = {
      {"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}};
  instancemgmt::CachedInstance cached{Ctx(7, 1'000, 0, toggles), nullptr};
  struct Case {
    const char* name;
    backend::PluginContext now;
    bool stale;
  };
  backend::PluginContext other_json = Ctx(7, 1'000, 0, toggles);
  other_json.DataSourceInstanceSettings->JSONData = R"({"a":2})";
  other_json.DataSourceInstanceSettings->DecryptedSecureJSONData = {{"password", "new"}};
  other_json.APIVersion = "v2";
  const Case cases[] = {
      {"same", Ctx(7, 1'000, 0, toggles), false},
      {"same instant in another zone", Ctx(7, 1'000, 3600, toggles), false},
      {"settings, secrets and API version only", other_json, false},
      {"newer settings", Ctx(7, 2'000, 0, toggles), true},
      {"older settings", Ctx(7, 500, 0, toggles), true},
      {"config value changed", Ctx(7, 1'000, 0, {{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}),
       true},
      {"config absent",
       [] {
         backend::PluginContext pc = Ctx(7, 1'000);
         pc.VantrelConfig = backend::VantrelCfg();
         return pc;
       }(),
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->NeedsUpdate(Context::Background(), c.now, cached), c.stale) << c.name;
  }
}

class Capture final : public log::Sink {
 public:
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu);
    text.append(record);
  }
  std::mutex mu;
  std::string text;
};

// The key still follows the proxy client's private key, but the key's
// bytes never reach a log: records carry a digest that is stable for one
// key and differs between keys.
TEST(InstanceProviderTest, ProxyKeyBytesStayOutOfLogs) {
  auto pem = [](const char* body) {
    return std::string("-----BEGIN PRIVATE KEY-----\n") + body + "\n-----END PRIVATE KEY-----\n";
  };
  // Contents 00..09 and 00..08 0a: fingerprints "BwgJ" and "BwgK".
  const std::map<std::string, std::string> first = {
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", pem("AAECAwQFBgcICQ==")}};
  const std::map<std::string, std::string> second = {
      {"VT_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", pem("AAECAwQFBgcICg==")}};
  auto p = Provider();
  Context bg = Context::Background();
  EXPECT_EQ(*p->GetKey(bg, Ctx(7, 1, 0, first)), "7##BwgJ");
  EXPECT_EQ(*p->GetKey(bg, Ctx(7, 1, 0, second)), "7##BwgK");

  auto capture = std::make_shared<Capture>();
  auto previous = log::SetSink(capture);
  ASSERT_TRUE(p->NewInstance(bg, Ctx(7, 1, 0, first)).ok());
  ASSERT_TRUE(p->NewInstance(bg, Ctx(7, 1, 0, first)).ok());
  ASSERT_TRUE(p->NewInstance(bg, Ctx(7, 1, 0, second)).ok());
  instancemgmt::CachedInstance cached{Ctx(7, 1, 0, first), nullptr};
  EXPECT_TRUE(p->NeedsUpdate(bg, Ctx(7, 2, 0, second), cached));
  log::SetSink(previous);

  std::vector<std::string> keys;
  std::string text = capture->text;
  EXPECT_EQ(text.find("BwgJ"), std::string::npos) << text;
  EXPECT_EQ(text.find("BwgK"), std::string::npos) << text;
  for (size_t at = text.find("\"key\":\""); at != std::string::npos;
       at = text.find("\"key\":\"", at + 1)) {
    size_t start = at + 7;
    keys.push_back(text.substr(start, text.find('"', start) - start));
  }
  ASSERT_EQ(keys.size(), 5u) << text;  // three creations, two reasons for an update
  EXPECT_EQ(keys[0], keys[1]);
  EXPECT_NE(keys[0], keys[2]);
  EXPECT_EQ(keys[0].substr(0, 3), "7##");
  EXPECT_EQ(keys[0].size(), 3u + 16u);
  EXPECT_EQ(instancemgmt::KeyForLog("7#t1#"), "7#t1#");
}

}  // namespace
}  // namespace vt::instances
