#include "sdk/httpclient/settings.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "sdk/backend/context_values.h"

namespace vt::httpclient {
namespace {

std::string SecretOr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Whole seconds of a numeric member, at most kMaxSettingSeconds; nullopt
// when absent, not a number or negative (the default stays: a negative
// value never lifts a limit).
std::optional<Duration> Seconds(const JsonValue& obj, std::string_view key) {
  JsonValue v = obj.Get(key);
  if (!v.valid() || !v.IsNumber()) return std::nullopt;
  double d = v.DoubleOr(0);
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  d = std::min(std::trunc(d), static_cast<double>(kMaxSettingSeconds));
  return std::chrono::seconds(static_cast<int64_t>(d));
}

// A whole count, at most kMaxSettingCount; nullopt when absent, not a
// number or negative.
std::optional<int> Int(const JsonValue& obj, std::string_view key) {
  JsonValue v = obj.Get(key);
  if (!v.valid() || !v.IsNumber()) return std::nullopt;
  double d = v.DoubleOr(0);
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  d = std::min(std::trunc(d), static_cast<double>(kMaxSettingCount));
  return static_cast<int>(d);
}

void Bool(const JsonValue& obj, std::string_view key, bool* out) {
  JsonValue v = obj.Get(key);
  if (v.valid() && v.IsBool()) *out = v.BoolOr(false);
}

// Strings of another JSON type are ignored, like numbers and booleans.
void String(const JsonValue& obj, std::string_view key, std::string* out) {
  JsonValue v = obj.Get(key);
  if (v.valid() && v.IsString()) *out = v.StringOr();
}

Result<JsonDocument> ParseObject(std::string_view json) {
  return JsonDocument::Parse(json.empty() ? std::string_view("{}") : json);
}

}  // namespace

TimeoutOptions HTTPSettings::Timeouts() const {
  TimeoutOptions t;
  t.Timeout = Timeout;
  t.DialTimeout = DialTimeout;
  t.KeepAlive = KeepAlive;
  t.TLSHandshakeTimeout = TLSHandshakeTimeout;
  t.ExpectContinueTimeout = ExpectContinueTimeout;
  t.MaxConnsPerHost = MaxConnsPerHost;
  t.MaxIdleConns = MaxIdleConns;
  t.MaxIdleConnsPerHost = MaxIdleConnsPerHost;
  t.IdleConnTimeout = IdleConnTimeout;
  return t;
}

Result<HTTPSettings> ParseHTTPSettings(std::string_view json,
                                       const std::map<std::string, std::string>& secure) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, ParseObject(json));
  JsonValue o = doc.root();
  HTTPSettings s;
  s.JSONData = o.ToJson();
  s.SecureJSONData = secure;
  String(o, "access", &s.Access);
  String(o, "url", &s.URL);
  Bool(o, "basicAuth", &s.BasicAuthEnabled);
  if (s.BasicAuthEnabled) {
    String(o, "basicAuthUser", &s.BasicAuthUser);
    s.BasicAuthPassword = SecretOr(secure, "basicAuthPassword");
  }
  for (int n = 1;; ++n) {
    std::string name;
    String(o, Sprintf("httpHeaderName%d", n), &name);
    if (name.empty()) break;
    auto it = secure.find(Sprintf("httpHeaderValue%d", n));
    if (it == secure.end()) continue;
    HeaderAdd(s.Header, name, it->second);
  }
  if (auto d = Seconds(o, "timeout")) s.Timeout = *d;
  if (auto d = Seconds(o, "dialTimeout")) s.DialTimeout = *d;
  if (auto d = Seconds(o, "httpKeepAlive")) s.KeepAlive = *d;
  if (auto d = Seconds(o, "httpTLSHandshakeTimeout")) s.TLSHandshakeTimeout = *d;
  if (auto d = Seconds(o, "httpExpectContinueTimeout")) s.ExpectContinueTimeout = *d;
  if (auto n = Int(o, "httpMaxConnsPerHost")) s.MaxConnsPerHost = *n;
  if (auto n = Int(o, "httpMaxIdleConns")) s.MaxIdleConns = *n;
  if (auto n = Int(o, "httpMaxIdleConnsPerHost")) s.MaxIdleConnsPerHost = *n;
  if (auto d = Seconds(o, "httpIdleConnTimeout")) s.IdleConnTimeout = *d;
  Bool(o, "tlsAuth", &s.TLSClientAuth);
  Bool(o, "tlsAuthWithCACert", &s.TLSAuthWithCACert);
  Bool(o, "tlsSkipVerify", &s.TLSSkipVerify);
  if (s.TLSClientAuth || s.TLSAuthWithCACert) {
    String(o, "serverName", &s.TLSServerName);
    s.TLSCACert = SecretOr(secure, "tlsCACert");
    s.TLSClientCert = SecretOr(secure, "tlsClientCert");
    s.TLSClientKey = SecretOr(secure, "tlsClientKey");
  }
  Bool(o, "sigV4Auth", &s.SigV4Auth);
  if (s.SigV4Auth) {
    String(o, "sigV4Region", &s.SigV4Region);
    String(o, "sigV4AssumeRoleArn", &s.SigV4AssumeRoleARN);
    String(o, "sigV4AuthType", &s.SigV4AuthType);
    String(o, "sigV4ExternalId", &s.SigV4ExternalID);
    String(o, "sigV4Profile", &s.SigV4Profile);
    s.SigV4AccessKey = SecretOr(secure, "sigV4AccessKey");
    s.SigV4SecretKey = SecretOr(secure, "sigV4SecretKey");
    s.SigV4SessionToken = SecretOr(secure, "sigV4SessionToken");
  }
  return s;
}

Result<Options> HTTPClientOptions(const backend::DataSourceInstanceSettings& ds,
                                  const Context& ctx) {
  VT_ASSIGN_OR_RETURN(HTTPSettings s, ParseHTTPSettings(ds.JSONData, ds.DecryptedSecureJSONData));
  if (ds.BasicAuthEnabled) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = ds.BasicAuthUser;
    s.BasicAuthPassword = SecretOr(ds.DecryptedSecureJSONData, "basicAuthPassword");
  } else if (!ds.User.empty()) {
    s.BasicAuthEnabled = true;
    s.BasicAuthUser = ds.User;
    s.BasicAuthPassword = SecretOr(ds.DecryptedSecureJSONData, "password");
  }

  Options o;
  o.Header = s.Header;
  o.Timeouts = s.Timeouts();
  if (s.BasicAuthEnabled) o.BasicAuth = BasicAuthOptions{s.BasicAuthUser, s.BasicAuthPassword};
  if (s.TLSClientAuth || s.TLSAuthWithCACert || s.TLSSkipVerify) {
    TLSOptions t;
    t.CACertificate = s.TLSCACert;
    t.ClientCertificate = s.TLSClientCert;
    t.ClientKey = s.TLSClientKey;
    t.InsecureSkipVerify = s.TLSSkipVerify;
    t.ServerName = s.TLSServerName;
    o.TLS = t;
  }
  if (s.SigV4Auth) {
    SigV4Config v;
    v.AuthType = s.SigV4AuthType;
    v.Profile = s.SigV4Profile;
    v.AccessKey = s.SigV4AccessKey;
    v.SecretKey = s.SigV4SecretKey;
    v.SessionToken = s.SigV4SessionToken;
    v.AssumeRoleARN = s.SigV4AssumeRoleARN;
    v.ExternalID = s.SigV4ExternalID;
    v.Region = s.SigV4Region;
    o.SigV4 = v;
  }
  o.Labels["datasource_name"] = ds.Name;
  o.Labels["datasource_uid"] = ds.UID;
  o.Labels["datasource_type"] = ds.Type;
  // The settings' own JSON text (an object, as parsed above), shared with
  // them: the options are copied into every middleware of the chain and kept
  // as long as the instance.
  if (!ds.JSONData.empty()) o.CustomOptions["vantrelData"] = ds.JSONData;
  if (!ds.DecryptedSecureJSONData.empty()) o.CustomOptions["vantrelSecureData"] = s.SecureJSONData;

  backend::VantrelCfg cfg = backend::VantrelConfigFromContext(ctx);
  if (cfg.FeatureToggles().IsEnabled(kForceTLS13Toggle)) {
    if (!o.TLS) o.TLS = TLSOptions{};
    o.TLS->MinVersion = kVersionTLS13;
    o.TLS->MaxVersion = kVersionTLS13;
  }
  VT_ASSIGN_OR_RETURN(auto client_cfg, ProxyClientConfig(cfg));
  VT_ASSIGN_OR_RETURN(o.ProxyOptions, ProxyOptions(ds, std::move(client_cfg)));
  return o;
}

Result<std::optional<proxy::ClientCfg>> ProxyClientConfig(const backend::VantrelCfg& cfg) {
  VT_ASSIGN_OR_RETURN(auto p, cfg.Proxy());
  if (!p) return std::optional<proxy::ClientCfg>();
  proxy::ClientCfg c;
  c.ClientCert = p->ClientCert;
  c.ClientKey = p->ClientKey;
  c.RootCAs = p->RootCAs;
  c.ClientCertVal = p->ClientCertVal;
  c.ClientKeyVal = p->ClientKeyVal;
  c.RootCAsVals = p->RootCAVals;
  c.ProxyAddress = p->ProxyAddress;
  c.ServerName = p->ServerName;
  c.AllowInsecure = p->AllowInsecure;
  return std::optional<proxy::ClientCfg>(std::move(c));
}

Result<std::optional<proxy::Options>> ProxyOptions(const backend::DataSourceInstanceSettings& s,
                                                   std::optional<proxy::ClientCfg> client_cfg) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, ParseObject(s.JSONData));
  JsonValue o = doc.root();
  JsonValue enabled = o.Get("enableSecureSocksProxy");
  if (!enabled.valid() || !enabled.IsBool() || !enabled.BoolOr(false)) {
    return std::optional<proxy::Options>();
  }
  proxy::Options p;
  p.Enabled = true;
  p.DatasourceName = s.Name;
  p.DatasourceType = s.Type;
  proxy::AuthOptions auth;
  auth.Username = s.UID;
  String(o, "secureSocksProxyUsername", &auth.Username);
  auth.Password = SecretOr(s.DecryptedSecureJSONData, "secureSocksProxyPassword");
  p.Auth = auth;
  proxy::TimeoutOptions t;
  if (auto d = Seconds(o, "timeout")) t.Timeout = *d;
  if (auto d = Seconds(o, "keepAlive")) t.KeepAlive = *d;
  p.Timeouts = t;
  p.ClientCfg = std::move(client_cfg);
  return std::optional<proxy::Options>(std::move(p));
}

Result<std::optional<proxy::Options>> ProxyOptionsFromContext(const Context& ctx) {
  backend::PluginContext pc = backend::PluginConfigFromContext(ctx);
  if (!pc.DataSourceInstanceSettings) return std::optional<proxy::Options>();
  VT_ASSIGN_OR_RETURN(auto client_cfg, ProxyClientConfig(backend::VantrelConfigFromContext(ctx)));
  return ProxyOptions(*pc.DataSourceInstanceSettings, std::move(client_cfg));
}

}  // namespace vt::httpclient
