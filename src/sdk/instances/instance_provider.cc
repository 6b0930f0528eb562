#include "sdk/instances/instance_provider.h"

#include "core/format.h"
#include "core/panic.h"
#include "sdk/backend/context_values.h"
#include "sdk/instances/instancemgmt/instance_metrics.h"
#include "sdk/log/log.h"

namespace vt::instances {
namespace {

class Provider final : public instancemgmt::InstanceProvider {
 public:
  explicit Provider(InstanceFactoryFunc factory) : factory_(std::move(factory)) {}

  Result<std::string> GetKey(const Context& ctx, const backend::PluginContext& pc) override {
    if (!pc.DataSourceInstanceSettings) {
      return Error::New("data source instance settings cannot be nil");
    }
    return Sprintf("%d#%s#%s", pc.DataSourceInstanceSettings->ID, backend::TenantIDFromContext(ctx),
                   pc.VantrelConfig.ProxyHash());
  }

  bool NeedsUpdate(const Context& ctx, const backend::PluginContext& pc,
                   const instancemgmt::CachedInstance& cached) override {
    const auto& now_settings = pc.DataSourceInstanceSettings;
    const auto& old_settings = cached.PluginContext.DataSourceInstanceSettings;
    Time now_updated = now_settings ? now_settings->Updated : Time{};
    Time old_updated = old_settings ? old_settings->Updated : Time{};
    bool settings_changed = now_updated != old_updated;
    bool config_changed = !backend::Equal(pc.VantrelConfig, cached.PluginContext.VantrelConfig);
    if (settings_changed || config_changed) {
      std::string key = instancemgmt::KeyForLog(GetKey(ctx, pc).value_or(""));
      if (settings_changed) {
        log::Default().Debug("Datasource instance needs update: datasource settings changed",
                             {"key", key});
      }
      if (config_changed) {
        log::Default().Debug("Datasource instance needs update: config changed",
                             {"key", key, "diff",
                              backend::Diff(pc.VantrelConfig, cached.PluginContext.VantrelConfig)});
      }
    }
    return settings_changed || config_changed;
  }

  Result<instancemgmt::InstancePtr> NewInstance(const Context& ctx,
                                                const backend::PluginContext& pc) override {
    instancemgmt::InstancesCreatedCounter().Inc();
    log::Default().Debug("Datasource instance created",
                         {"key", instancemgmt::KeyForLog(GetKey(ctx, pc).value_or(""))});
    backend::DataSourceInstanceSettings settings;
    if (pc.DataSourceInstanceSettings) settings = *pc.DataSourceInstanceSettings;
    return factory_(ctx, std::move(settings));
  }

 private:
  InstanceFactoryFunc factory_;
};

}  // namespace

std::shared_ptr<instancemgmt::InstanceProvider> NewInstanceProvider(InstanceFactoryFunc factory) {
  Check(static_cast<bool>(factory), "fn cannot be nil");
  return std::make_shared<Provider>(std::move(factory));
}

}  // namespace vt::instances
