/*
 * Turns the host's string map into typed settings, looking keys up and parsing them again on each
 * call. The getters read through values(), which gives an empty map for an absent configuration,
 * so absence looks like missing keys to them. A bad value is treated differently by each: SQL and
 * Proxy return an error, ResponseLimit falls back to 0, and ProxyHash logs a warning and returns
 * an empty string. Equal and Diff compare whole configurations.
 */
#include "sdk/backend/config/config.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <charconv>
#include <cstdlib>

#include "core/encoding.h"
#include "core/format.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace vt::backend {
namespace {

// The whole text must be a decimal number that fits T: "+15" gives 15, while "15s", " 15" and an
// overflowing value fail. The plus is stripped first because from_chars does not accept one. "15s"
// still stores 15 in *out before the end check fails, so callers must ignore *out on false.
template <class T>
bool ParseInteger(std::string_view s, T* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The boolean texts of the host's configuration parser.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return Errorf("invalid boolean %q: expected true or false", s);
}

}  // namespace

const std::map<std::string, std::string>& VantrelCfg::values() const {
  // The result is a reference, so the empty map has to outlive the call; a static does.
  static const std::map<std::string, std::string> kEmpty;
  return values_ ? *values_ : kEmpty;
}

std::string VantrelCfg::Get(std::string_view key) const {
  const auto& m = values();
  auto it = m.find(std::string(key));
  return it == m.end() ? std::string() : it->second;
}

FeatureToggles VantrelCfg::FeatureToggles() const {
  std::string v = Get(kFeatureTogglesEnableKey);
  std::set<std::string> enabled;
  if (!v.empty()) {
    // Names are kept exactly as split: "a, b" enables "a" and " b", so IsEnabled("b") is false.
    for (auto& name : Split(v, ",")) enabled.insert(std::move(name));
  }
  return backend::FeatureToggles(std::move(enabled));
}

Result<std::string> VantrelCfg::AppURL() const {
  std::string v = Get(kAppURLKey);
  if (!v.empty()) return v;
  // The key is copied into a string because getenv needs a terminated one. A variable that is set
  // but empty counts as not set.
  if (const char* env = std::getenv(std::string(kAppURLKey).c_str()); env && *env) {
    return std::string(env);
  }
  return Error::New("app URL not set in config. A more recent version of Vantrel may be required");
}

Result<SQLConfig> VantrelCfg::SQL() const {
  struct IntKey {
    std::string_view key, missing, malformed;
    int64_t* out;
  };
  SQLConfig c;
  // Each entry points into c, so the loop fills the result in place. The order of the entries
  // decides which error is returned when several keys are bad.
  const IntKey ints[] = {
      {kSQLMaxOpenConnsDefaultKey, "SQLDatasourceMaxOpenConnsDefault not set in config",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer",
       &c.DefaultMaxOpenConns},
      {kSQLMaxIdleConnsDefaultKey, "SQLDatasourceMaxIdleConnsDefault not set in config",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer",
       &c.DefaultMaxIdleConns},
      {kSQLMaxConnLifetimeSecondsDefaultKey,
       "SQLDatasourceMaxConnLifetimeDefault not set in config",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer",
       &c.DefaultMaxConnLifetimeSeconds},
  };
  const auto& m = values();
  for (const IntKey& k : ints) {
    auto it = m.find(std::string(k.key));
    if (it == m.end()) return Error::New(std::string(k.missing));
    if (!ParseInteger(it->second, k.out)) return Error::New(std::string(k.malformed));
  }
  auto it = m.find(std::string(kSQLRowLimitKey));
  if (it == m.end()) return Error::New("RowLimit not set in config");
  if (!ParseInteger(it->second, &c.RowLimit)) {
    return Error::New("RowLimit in config is not a valid integer");
  }
  return c;
}

int64_t VantrelCfg::ResponseLimit() const {
  int64_t v = 0;
  // Returns a literal 0 because v may hold a parsed prefix: "12MB" leaves 12 there. A negative
  // number is well formed and is returned as it is.
  if (!ParseInteger(Get(kResponseLimitKey), &v)) return 0;
  return v;
}

Result<std::optional<ProxyClientConfig>> VantrelCfg::Proxy() const {
  auto key = [](std::string_view suffix) {
    return std::string(kProxyKeyPrefix) + std::string(suffix);
  };
  // Only the exact text "true" enables the proxy; "1" or "True" does not, although ParseBool
  // accepts both for ALLOW_INSECURE below.
  if (Get(key("SERVER_ENABLED")) != "true") return std::optional<ProxyClientConfig>();
  ProxyClientConfig p;
  const auto& m = values();
  if (auto it = m.find(key("ALLOW_INSECURE")); it != m.end()) {
    Result<bool> b = ParseBool(it->second);
    if (!b.ok()) {
      return Errorf("parsing %s, value must be a boolean: %w", it->first, b.error());
    }
    p.AllowInsecure = *b;
  }
  if (auto it = m.find(key("ROOT_CA_CERT_VALS")); it != m.end())
    p.RootCAVals = Split(it->second, ",");
  if (auto it = m.find(key("ROOT_CA_CERT")); it != m.end()) p.RootCAs = Split(it->second, " ");
  p.ClientCert = Get(key("CLIENT_CERT"));
  p.ClientCertVal = Get(key("CLIENT_CERT_VAL"));
  p.ClientKey = Get(key("CLIENT_KEY"));
  p.ClientKeyVal = Get(key("CLIENT_KEY_VAL"));
  p.ProxyAddress = Get(key("PROXY_ADDRESS"));
  p.ServerName = Get(key("SERVER_NAME"));
  return std::optional<ProxyClientConfig>(std::move(p));
}

std::string VantrelCfg::ProxyHash() const {
  std::string pem = Get(kProxyClientKeyValKey);
  if (pem.empty()) return "";
  // The BIO reads pem's own buffer without copying it, so pem must stay alive and unchanged until
  // BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = bio ? PEM_read_bio(bio, &name, &header, &data, &len) : 0;
  BIO_free(bio);
  // A failed read leaves entries on this thread's OpenSSL error queue,
  // where a later TLS error report would pick them up.
  if (!ok) ERR_clear_error();
  std::string hash;
  if (!ok) {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded");
  } else if (std::string_view(name) != "PRIVATE KEY") {
    log::Default().Warn("ProxyHash(): key contents are not PEM-encoded private key");
  } else if (len <= 2) {
    log::Default().Warn("ProxyHash(): key contents too short");
  } else {
    // The length check above keeps data + len - 3 inside the buffer. Three bytes encode to exactly
    // four characters with no padding: 01 02 03 gives "AQID".
    hash = Base64Encode(std::string_view(reinterpret_cast<const char*>(data + len - 3), 3));
  }
  // OPENSSL_free accepts null, so this also covers a read that failed and set nothing.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return hash;
}

bool Equal(const VantrelCfg& a, const VantrelCfg& b) {
  // An absent configuration differs from a present but empty one, although values() is empty for
  // both; Diff lists no keys for that pair.
  if (!a.present() || !b.present()) return a.present() == b.present();
  return a.values() == b.values();
}

std::vector<std::string> Diff(const VantrelCfg& a, const VantrelCfg& b) {
  std::set<std::string> keys;
  const auto& ma = a.values();
  const auto& mb = b.values();
  // This pass finds keys that are changed or only in a, the next one keys only in b. With a {x:1,
  // y:2} and b {y:3, z:4} it adds x and y, and the next adds z.
  for (const auto& [k, v] : ma) {
    auto it = mb.find(k);
    if (!b.present() || it == mb.end() || it->second != v) keys.insert(k);
  }
  for (const auto& [k, v] : mb) {
    if (!a.present() || ma.find(k) == ma.end()) keys.insert(k);
  }
  return {keys.begin(), keys.end()};
}

}  // namespace vt::backend
