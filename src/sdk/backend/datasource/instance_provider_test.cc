/*
 * Checks how the data source instance provider builds cache keys and when it declares a cached
 * instance out of date. Ctx builds a plugin context from an id, an update time and a config map,
 * and Provider wraps a factory that returns an empty instance, so the tests depend on keys and
 * staleness alone.
 */
#include "sdk/backend/datasource/instance_provider.h"

#include <gtest/gtest.h>

#include "sdk/backend/context_values.h"

namespace vt::datasource {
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
  // The key is the id and then the tenant, with a '#' after both; without a tenant that part stays
  // empty.
  EXPECT_EQ(*p->GetKey(bg, Ctx(7, 1)), "7##");
  EXPECT_EQ(*p->GetKey(backend::WithTenantID(bg, "t1"), Ctx(7, 1)), "7#t1#");
  EXPECT_NE(*p->GetKey(backend::WithTenantID(bg, "t2"), Ctx(7, 1)),
            *p->GetKey(backend::WithTenantID(bg, "t1"), Ctx(7, 1)));
  // A default plugin context carries no data source settings, so there is no id to build a key
  // from.
  Result<std::string> none = p->GetKey(bg, backend::PluginContext{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "data source instance settings cannot be nil");
}

TEST(InstanceProviderTest, OutOfDateOnlyForSettingsTimeOrConfig) {
  auto p = Provider();
  const std::map<std::string, std::string> toggles = {
      {"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}};
  // The cases are compared with this entry, updated at 1000 ns. Both 2000 and 500 count as stale,
  // so any difference in the instant matters, not just a later one.
  instancemgmt::CachedInstance cached{Ctx(7, 1'000, 0, toggles), nullptr};
  struct Case {
    const char* name;
    backend::PluginContext now;
    bool stale;
  };
  backend::PluginContext other_json = Ctx(7, 1'000, 0, toggles);
  // The content changes here while the update time stays at 1000 ns, so the cached instance is
  // still expected to be current.
  other_json.DataSourceInstanceSettings->JSONData = R"({"a":2})";
  other_json.DataSourceInstanceSettings->DecryptedSecureJSONData = {{"password", "new"}};
  other_json.APIVersion = "v2";
  const Case cases[] = {
      {"same", Ctx(7, 1'000, 0, toggles), false},
      {"same instant in another zone", Ctx(7, 1'000, 3600, toggles), false},
      {"settings, secrets and API version only", other_json, false},
      {"newer settings", Ctx(7, 2'000, 0, toggles), true},
      {"older settings", Ctx(7, 500, 0, toggles), true},
      {"config value changed", Ctx(7, 1'000, 0, {{"VT_INSTANCE_FEATURE_TOGGLES_ENABLE", ""}}), true},
      {"config absent", [] {
         backend::PluginContext pc = Ctx(7, 1'000);
         pc.VantrelConfig = backend::VantrelCfg();
         return pc;
       }(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p->NeedsUpdate(Context::Background(), c.now, cached), c.stale) << c.name;
  }
}

}  // namespace
}  // namespace vt::datasource
