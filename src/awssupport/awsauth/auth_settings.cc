/*
 * Turns the host's text configuration into typed AWS auth settings. The context reader picks a
 * configuration and hands it to ReadAuthSettings, which starts from the struct's defaults and
 * overwrites a field only when its text is non-empty and usable. A bad value costs a log line
 * rather than the call, so the caller still gets a full set of settings.
 */
#include "awssupport/awsauth/auth_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/duration.h"
#include "core/format.h"
#include "core/text.h"
#include "core/time.h"
#include "sdk/backend/context_values.h"
#include "sdk/log/log.h"

namespace vt::awsauth {

using std::chrono::nanoseconds;

Result<nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return Error::New("empty input");
  // digits + one of d, w, M, y
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // The unit must be the last character and follow at least one digit, so "d", "1" and "1d2h" go
  // to the standard parser. "90m" has the right shape, but m is no day unit: days_per stays 0 and
  // the standard parser takes it too.
  if (i > 0 && i + 1 == text.size()) {
    double days_per = 0;
    switch (text[i]) {
      case 'd':
        days_per = 1;
        break;
      case 'w':
        days_per = 7;
        break;
      case 'M':
        days_per = 30.4375;
        break;
      case 'y':
        days_per = 365.25;
        break;
      default:
        break;
    }
    if (days_per > 0) {
      long double n = 0;
      for (size_t k = 0; k < i; ++k) n = n * 10 + (text[k] - '0');
      long double ns = n * days_per * 86400e9L;
      // Checked before the cast, because converting an out-of-range floating value to int64_t is
      // undefined. "100y" is about 3.16e18 ns and fits; "1000y" is about 3.16e19 and is refused.
      if (ns > 9.223372036854775807e18L) return Errorf("invalid duration %s", Quote(text));
      return nanoseconds(static_cast<int64_t>(ns));
    }
  }
  return vt::ParseDuration(text);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Errorf("invalid boolean %s: expected true or false", Quote(s));
}

std::pair<AuthSettings, bool> ReadAuthSettings(const Context& ctx, const backend::VantrelCfg& cfg) {
  AuthSettings s;
  bool any = false;
  if (!cfg.present()) return {s, false};
  const log::Logger logger = log::Default().FromContext(ctx);
  auto value = [&](std::string_view key) {
    std::string v = cfg.Get(key);
    // Set before any parsing, so a key with an unparsable value still counts as present, while an
    // empty value counts as absent.
    if (!v.empty()) any = true;
    return v;
  };
  auto read_bool = [&](std::string_view key, bool* field) {
    std::string v = value(key);
    if (v.empty()) return;
    Result<bool> b = ParseBool(v);
    if (!b.ok()) {
      logger.Error("could not parse context variable", {"var", std::string(key)});
      return;
    }
    *field = *b;
  };

  if (std::string v = value(kAllowedAuthProvidersKey); !v.empty()) {
    std::vector<std::string> list;
    for (const std::string& item : Split(v, ",")) {
      std::string_view t = TrimSpace(item);
      if (!t.empty()) list.emplace_back(t);
    }
    // A list of nothing but commas and blanks keeps the default providers instead of allowing
    // none.
    if (!list.empty()) s.AllowedAuthProviders = std::move(list);
  }
  read_bool(kAssumeRoleEnabledKey, &s.AssumeRoleEnabled);
  if (std::string v = value(kExternalIDKey); !v.empty()) s.ExternalID = v;
  if (std::string v = value(kSessionDurationKey); !v.empty()) {
    Result<nanoseconds> d = ParseDuration(v);
    if (d.ok()) {
      s.SessionDuration = std::clamp(*d, kMinSessionDuration, kMaxSessionDuration);
      // "2w" parses well but ends as 12 h, and "-1h" as 15 min; comparing with the parsed value
      // tells when to warn.
      if (*s.SessionDuration != *d) {
        logger.Warn("session duration out of range, clamped",
                    {"var", std::string(kSessionDurationKey), "value", v, "used",
                     FormatDuration(*s.SessionDuration)});
      }
    } else {
      logger.Error("could not parse env variable", {"var", std::string(kSessionDurationKey)});
    }
  }
  if (std::string v = value(kListMetricsPageLimitKey); !v.empty()) {
    int64_t n = 0;
    bool ok = true;
    size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
    // A lone sign has no digits and is refused.
    if (i == v.size()) ok = false;
    for (size_t k = i; ok && k < v.size(); ++k) {
      // The bound is tested before multiplying, so n * 10 + 9 cannot overflow. The largest
      // magnitude accepted is 9223372036854775799.
      if (v[k] < '0' || v[k] > '9' || n > (INT64_MAX - 9) / 10)
        ok = false;
      else
        n = n * 10 + (v[k] - '0');
    }
    if (ok) {
      s.ListMetricsPageLimit = v[0] == '-' ? -n : n;
    } else {
      logger.Error("could not parse context variable",
                   {"var", std::string(kListMetricsPageLimitKey)});
    }
  }
  read_bool(kPerDatasourceHTTPProxyEnabledKey, &s.PerDatasourceHTTPProxyEnabled);
  read_bool(kSecureSocksDSProxyEnabledKey, &s.SecureSocksDSProxyEnabled);
  return {s, any};
}

std::pair<AuthSettings, bool> ReadAuthSettingsFromContext(const Context& ctx) {
  // The configuration stored for the request, else the plugin context's.
  backend::VantrelCfg cfg = backend::VantrelConfigFromContext(ctx);
  if (cfg.values().empty()) {
    backend::PluginContext pc = backend::PluginConfigFromContext(ctx);
    if (pc.VantrelConfig.present()) cfg = pc.VantrelConfig;
  }
  return ReadAuthSettings(ctx, cfg);
}

}  // namespace vt::awsauth
