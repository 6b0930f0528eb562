/*
 * Turns the host's protobuf messages into the backend request structs, field by field. Requests
 * that share a shape go through the two templates, and the larger conversions call the smaller
 * ones for the plugin context, time range and queries. An overload for an rvalue context, query or
 * resource call first moves the bulky strings out of the message, lets the const overload convert
 * what is left, and then puts the strings into the result; query requests choose between moving
 * and copying at compile time.
 */
#include "sdk/transport/convert_from_protobuf.h"

#include <type_traits>
#include <utility>

namespace vt::transport {
namespace {

// Copies a protobuf string map, whose iteration order is unspecified, into a std::map ordered by
// key. An empty map gives an empty result.
template <class M>
std::map<std::string, std::string> StringMapFrom(const M& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// `Req` is named by the caller and `P` is deduced; it works for messages that offer these four
// accessors.
template <class Req, class P>
Req StreamRequestFrom(const P& p) {
  Req r;
  r.PluginContext = FromProto(p.plugincontext());
  r.Path = p.path();
  r.Data = p.data();
  r.Headers = StringMapFrom(p.headers());
  return r;
}

// With a mutable `p`, the queries' JSON is moved out of it.
template <class Req, class P>
Req QueryRequestFrom(P& p) {
  // `P` is deduced from the argument: the const overloads give a const type and copy, while in the
  // rvalue overloads `p` is a named, non-const lvalue, so `P` is non-const and the moving branches
  // are compiled.
  Req r;
  if constexpr (std::is_const_v<P>) {
    r.PluginContext = FromProto(p.plugincontext());
  } else {
    r.PluginContext = FromProto(std::move(*p.mutable_plugincontext()));
  }
  r.Headers = StringMapFrom(p.headers());
  r.Queries.reserve(static_cast<size_t>(p.queries_size()));
  if constexpr (std::is_const_v<P>) {
    for (const auto& q : p.queries()) r.Queries.push_back(FromProto(q));
  } else {
    for (auto& q : *p.mutable_queries()) r.Queries.push_back(FromProto(std::move(q)));
  }
  // The number is carried over unchecked, so both enums must number their formats alike; an
  // unknown value passes through for the encoder to judge.
  r.Format = static_cast<backend::DataFrameFormat>(p.format());
  return r;
}

}  // namespace

backend::User FromProto(const pluginv2::User& p) {
  return backend::User{p.login(), p.name(), p.email(), p.role()};
}

backend::AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& p) {
  backend::AppInstanceSettings s;
  s.JSONData = p.jsondata();
  s.DecryptedSecureJSONData = StringMapFrom(p.decryptedsecurejsondata());
  s.Updated = Time::FromUnixMillis(p.lastupdatedms());
  s.APIVersion = p.apiversion();
  return s;
}

backend::DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& p,
                                              const std::string& plugin_id) {
  backend::DataSourceInstanceSettings s;
  s.ID = p.id();
  s.UID = p.uid();
  s.Type = plugin_id;
  s.Name = p.name();
  s.URL = p.url();
  s.User = p.user();
  s.Database = p.database();
  s.BasicAuthEnabled = p.basicauthenabled();
  s.BasicAuthUser = p.basicauthuser();
  s.JSONData = p.jsondata();
  s.DecryptedSecureJSONData = StringMapFrom(p.decryptedsecurejsondata());
  s.Updated = Time::FromUnixMillis(p.lastupdatedms());
  s.APIVersion = p.apiversion();
  return s;
}

backend::PluginContext FromProto(const pluginv2::PluginContext& p) {
  backend::PluginContext pc;
  pc.OrgID = p.orgid();
  pc.PluginID = p.pluginid();
  pc.PluginVersion = p.pluginversion();
  pc.APIVersion = p.apiversion();
  pc.Namespace = p.namespace_();
  // Sub-messages are converted only when present, so a missing user or settings stays absent
  // instead of becoming an empty struct.
  if (p.has_user()) pc.User = FromProto(p.user());
  if (p.has_appinstancesettings()) pc.AppInstanceSettings = FromProto(p.appinstancesettings());
  if (p.has_datasourceinstancesettings()) {
    pc.DataSourceInstanceSettings = FromProto(p.datasourceinstancesettings(), p.pluginid());
  }
  pc.VantrelConfig = backend::VantrelCfg(StringMapFrom(p.vantrelconfig()));
  if (!p.useragent().empty()) {
    // A text that does not parse leaves the user agent absent.
    if (auto ua = backend::UserAgent::Parse(p.useragent()); ua.ok()) pc.UserAgent = std::move(*ua);
  }
  return pc;
}

backend::PluginContext FromProto(pluginv2::PluginContext&& p) {
  // Only these two strings are taken; they have to leave the message before the const overload
  // runs, which would otherwise copy them.
  std::string json, name;
  if (p.has_datasourceinstancesettings()) {
    pluginv2::DataSourceInstanceSettings* ds = p.mutable_datasourceinstancesettings();
    json = std::move(*ds->mutable_jsondata());
    name = std::move(*ds->mutable_name());
  }
  backend::PluginContext pc = FromProto(std::as_const(p));
  // Set exactly when the message had settings, as moving strings out does not clear the
  // sub-message. The assignments replace whatever the const overload copied from the moved-from
  // fields.
  if (pc.DataSourceInstanceSettings) {
    pc.DataSourceInstanceSettings->JSONData = std::move(json);
    pc.DataSourceInstanceSettings->Name = std::move(name);
  }
  return pc;
}

backend::TimeRange FromProto(const pluginv2::TimeRange& p) {
  return backend::TimeRange{Time::FromUnixMillis(p.fromepochms()),
                            Time::FromUnixMillis(p.toepochms())};
}

backend::DataQuery FromProto(const pluginv2::DataQuery& p) {
  backend::DataQuery q;
  q.RefID = p.refid();
  q.QueryType = p.querytype();
  q.MaxDataPoints = p.maxdatapoints();
  // The host counts in milliseconds: 250 becomes a 250 ms interval.
  q.Interval = std::chrono::milliseconds(p.intervalms());
  q.TimeRange = FromProto(p.timerange());
  q.JSON = p.json();
  return q;
}

backend::DataQuery FromProto(pluginv2::DataQuery&& p) {
  // Taken first so that the const overload below does not copy the text.
  std::string json = std::move(*p.mutable_json());
  backend::DataQuery q = FromProto(std::as_const(p));
  q.JSON = std::move(json);
  return q;
}

backend::QueryDataRequest FromProto(const pluginv2::QueryDataRequest& p) {
  return QueryRequestFrom<backend::QueryDataRequest>(p);
}

backend::QueryDataRequest FromProto(pluginv2::QueryDataRequest&& p) {
  return QueryRequestFrom<backend::QueryDataRequest>(p);
}

backend::QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& p) {
  return QueryRequestFrom<backend::QueryChunkedDataRequest>(p);
}

backend::QueryChunkedDataRequest FromProto(pluginv2::QueryChunkedDataRequest&& p) {
  return QueryRequestFrom<backend::QueryChunkedDataRequest>(p);
}

backend::CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& p) {
  backend::CheckHealthRequest r;
  r.PluginContext = FromProto(p.plugincontext());
  r.Headers = StringMapFrom(p.headers());
  return r;
}

backend::CollectMetricsRequest FromProto(const pluginv2::CollectMetricsRequest& p) {
  return backend::CollectMetricsRequest{FromProto(p.plugincontext())};
}

backend::CallResourceRequest FromProto(const pluginv2::CallResourceRequest& p) {
  backend::CallResourceRequest r;
  r.PluginContext = FromProto(p.plugincontext());
  r.Path = p.path();
  r.Method = p.method();
  r.URL = p.url();
  for (const auto& [k, list] : p.headers()) {
    // Values keep their order, and a header with an empty list still gets its key.
    r.Headers[k] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  r.Body = p.body();
  return r;
}

backend::CallResourceRequest FromProto(pluginv2::CallResourceRequest&& p) {
  std::string body = std::move(*p.mutable_body());
  backend::PluginContext pc = FromProto(std::move(*p.mutable_plugincontext()));
  // The rvalue context overload takes only the settings' JSON and name, so the rest would be
  // converted a second time below; clearing it leaves an empty context, which `pc` then replaces.
  p.clear_plugincontext();
  backend::CallResourceRequest r = FromProto(std::as_const(p));
  r.PluginContext = std::move(pc);
  r.Body = std::move(body);
  return r;
}

backend::SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& p) {
  return StreamRequestFrom<backend::SubscribeStreamRequest>(p);
}
backend::PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& p) {
  return StreamRequestFrom<backend::PublishStreamRequest>(p);
}
backend::RunStreamRequest FromProto(const pluginv2::RunStreamRequest& p) {
  return StreamRequestFrom<backend::RunStreamRequest>(p);
}

backend::AdmissionRequest FromProto(const pluginv2::AdmissionRequest& p) {
  backend::AdmissionRequest r;
  r.PluginContext = FromProto(p.plugincontext());
  // Cast by number, like the query format.
  r.Operation = static_cast<backend::AdmissionOperation>(p.operation());
  r.Kind = backend::GroupVersionKind{p.kind().group(), p.kind().version(), p.kind().kind()};
  r.ObjectBytes = p.object_bytes();
  r.OldObjectBytes = p.old_object_bytes();
  return r;
}

backend::ConversionRequest FromProto(const pluginv2::ConversionRequest& p) {
  backend::ConversionRequest r;
  r.PluginContext = FromProto(p.plugincontext());
  r.UID = p.uid();
  // Objects keep the order in which they were sent.
  for (const auto& o : p.objects())
    r.Objects.push_back(backend::RawObject{o.raw(), o.content_type()});
  r.TargetVersion = backend::GroupVersion{p.target_version().group(), p.target_version().version()};
  return r;
}

}  // namespace vt::transport
