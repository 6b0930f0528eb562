/*
 * Keeps instance settings by data source ID and turns an ID plus connection options into the text
 * key of a cached API client. Init must have run for an ID before Get can return its settings,
 * whereas KeyFor needs only the option names fixed at construction.
 */
#include "awssupport/sql/aws_client.h"

#include <algorithm>
#include <cstdlib>

#include "core/format.h"
#include "core/time_text.h"
#include "sdk/backend/context_values.h"

namespace vt::awssql {

StoredConfigs::StoredConfigs(std::optional<std::vector<std::string>> key_options)
    : key_options_(std::move(key_options)) {
  // Sorting and removing duplicates makes the key independent of the order in which names are
  // supplied, and of "updated" being among them already.
  if (key_options_) {
    key_options_->emplace_back(kUpdatedOption);
    std::sort(key_options_->begin(), key_options_->end());
    key_options_->erase(std::unique(key_options_->begin(), key_options_->end()),
                        key_options_->end());
  }
}

void StoredConfigs::Init(const backend::DataSourceInstanceSettings& settings) {
  MutexLock l(mu_);
  config_[settings.ID] = settings;
}

Result<backend::DataSourceInstanceSettings> StoredConfigs::Get(int64_t id) const {
  MutexLock l(mu_);
  auto it = config_.find(id);
  if (it == config_.end()) {
    return Errorf("unable to find stored configuration for datasource %d. Initialize it first", id);
  }
  // The copy is made while the lock is held, so a later Init cannot change what the caller
  // received.
  return it->second;
}

// Needs no lock, because key_options_ does not change after construction.
std::string StoredConfigs::KeyFor(int64_t id, const sqlapi::Options& options) const {
  return APICacheKey(id, options, key_options_);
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
    // Absent differs from present but empty, which is written as "=0:".
    out.push_back('-');
    return;
  }
  out.push_back('=');
  AppendLengthPrefixed(out, *value);
}

}  // namespace

// For ID 7, selected names "region" and "updated", and only region set, to "us", the key is
// "7|6:region=2:us|7:updated-".
std::string APICacheKey(int64_t id, const sqlapi::Options& options,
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
