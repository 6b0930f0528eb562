// Feeds arbitrary bytes as the host configuration map ("KEY=value" lines)
// to every typed getter: feature toggles, application URL, SQL defaults,
// response limit, proxy settings and the proxy key fingerprint. Each must
// give a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sdk/backend/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // "\n" inside a value (PEM texts) is written as "\\n".
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') {
        value += '\n';
        ++i;
      } else {
        value += line[i];
      }
    }
    values[std::string(line.substr(0, eq))] = std::move(value);
  }
  vt::backend::VantrelCfg cfg(std::move(values));
  (void)cfg.FeatureToggles();
  (void)cfg.AppURL();
  (void)cfg.SQL();
  (void)cfg.ResponseLimit();
  (void)cfg.Proxy();
  (void)cfg.ProxyHash();
  vt::backend::VantrelCfg same = cfg;
  if (!vt::backend::Equal(cfg, same) || !vt::backend::Diff(cfg, same).empty()) __builtin_trap();
  return 0;
}
