#include "awssupport/sql/aws_client.h"

#include <algorithm>
#include <cstdlib>

#include "core/format.h"
#include "core/panic.h"
#include "core/time_text.h"
#include "sdk/backend/context_values.h"

namespace vt::awssql {

AWSClient::AWSClient(std::shared_ptr<Loader> loader, size_t api_cache_size)
    : loader_(std::move(loader)), api_(api_cache_size) {
  Check(loader_ != nullptr, "AWSClient: nil loader");
  key_options_ = loader_->CacheKeyOptions();
  if (key_options_) {
    key_options_->emplace_back(kUpdatedOption);
    std::sort(key_options_->begin(), key_options_->end());
    key_options_->erase(std::unique(key_options_->begin(), key_options_->end()),
                        key_options_->end());
  }
}

void AWSClient::Init(const backend::DataSourceInstanceSettings& settings) {
  MutexLock l(config_mu_);
  config_[settings.ID] = settings;
}

std::string AWSClient::KeyFor(int64_t id, const Options& options) const {
  return APICacheKey(id, options, key_options_);
}

Result<std::shared_ptr<Settings>> AWSClient::SettingsFor(const Context& ctx, int64_t id,
                                                         const Options& options) {
  std::shared_ptr<Settings> settings = loader_->LoadSettings(ctx);
  backend::DataSourceInstanceSettings stored;
  {
    MutexLock l(config_mu_);
    auto it = config_.find(id);
    if (it == config_.end()) {
      return Errorf("unable to find stored configuration for datasource %d. Initialize it first",
                    id);
    }
    stored = it->second;
  }
  if (Error err = settings->Load(stored)) {
    return Errorf("error reading settings: %s", err.Message());
  }
  settings->Apply(options);
  return settings;
}

Result<std::shared_ptr<AWSAPI>> AWSClient::CreateAPI(const Context& ctx, int64_t id,
                                                     const Options& options) {
  VT_ASSIGN_OR_RETURN(auto settings, SettingsFor(ctx, id, options));
  auto api = loader_->LoadAPI(ctx, std::move(settings));
  if (!api.ok()) return Errorf("%w: Failed to create client", api.error());
  const std::string key = KeyFor(id, options);
  MutexLock l(api_mu_);
  api_.Put(key, *api);
  return *api;
}

Result<std::shared_ptr<sqlutil::Connection>> AWSClient::GetDB(const Context& ctx, int64_t id,
                                                              const Options& options) {
  VT_ASSIGN_OR_RETURN(auto api, CreateAPI(ctx, id, options));
  auto driver = loader_->LoadDriver(ctx, api);
  if (!driver.ok()) return Errorf("%w: Failed to create client", driver.error());
  auto db = (*driver)->OpenDB();
  if (!db.ok()) {
    return Errorf("%w: failed to connect to database (check hostname and port?)", db.error());
  }
  return *db;
}

Result<std::shared_ptr<awsds::AsyncDB>> AWSClient::GetAsyncDB(const Context& ctx, int64_t id,
                                                              const Options& options) {
  VT_ASSIGN_OR_RETURN(auto api, CreateAPI(ctx, id, options));
  auto driver = loader_->LoadAsyncDriver(ctx, api);
  if (!driver.ok()) return Errorf("%w: Failed to create client", driver.error());
  auto db = (*driver)->GetAsyncDB();
  if (!db.ok()) {
    return Errorf("%w: failed to connect to database (check hostname and port)", db.error());
  }
  return *db;
}

Result<std::shared_ptr<AWSAPI>> AWSClient::GetAPI(const Context& ctx, int64_t id,
                                                  const Options& options) {
  {
    const std::string key = KeyFor(id, options);
    MutexLock l(api_mu_);
    if (std::shared_ptr<AWSAPI>* api = api_.Get(key)) return *api;
  }
  return CreateAPI(ctx, id, options);
}

namespace {

void AppendLengthPrefixed(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out.push_back(':');
  out += s;
}

void AppendOption(std::string& out, std::string_view name, const std::string* value) {
  out.push_back('|');
  AppendLengthPrefixed(out, name);
  if (value == nullptr) {
    out.push_back('-');
    return;
  }
  out.push_back('=');
  AppendLengthPrefixed(out, *value);
}

}  // namespace

std::string APICacheKey(int64_t id, const Options& options,
                        const std::optional<std::vector<std::string>>& selected) {
  std::string key = std::to_string(id);
  if (!selected) {
    for (const auto& [k, v] : options) AppendOption(key, k, &v);
    return key;
  }
  for (const std::string& name : *selected) {
    auto it = options.find(name);
    AppendOption(key, name, it == options.end() ? nullptr : &it->second);
  }
  return key;
}

int64_t GetDatasourceID(const Context& ctx) {
  const backend::PluginContext pc = backend::PluginConfigFromContext(ctx);
  return pc.DataSourceInstanceSettings ? pc.DataSourceInstanceSettings->ID : 0;
}

std::string GetDatasourceLastUpdatedTime(const Context& ctx) {
  const backend::PluginContext pc = backend::PluginConfigFromContext(ctx);
  return pc.DataSourceInstanceSettings ? TimeText(pc.DataSourceInstanceSettings->Updated) : "";
}

std::string TimeText(const Time& t) { return FormatTimeText(t); }

}  // namespace vt::awssql
