// Conversions from host protocol messages to the plain request model.
//
// The host always sends a plugin context and a time range; when one is
// missing the conversion yields the zero value (an empty plugin context
// with an empty configuration, the Unix epoch), so that the request fails
// later with a clear error (no data source settings) instead of crashing.
//
// Thread-safety: pure functions.
#ifndef VT_SDK_TRANSPORT_CONVERT_FROM_PROTOBUF_H_
#define VT_SDK_TRANSPORT_CONVERT_FROM_PROTOBUF_H_

#include "sdk/backend/admission.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/resource.h"
#include "sdk/backend/stream.h"
#include "sdk/genproto/pluginv2/backend.pb.h"

namespace vt::transport {

backend::User FromProto(const pluginv2::User& p);
backend::AppInstanceSettings FromProto(const pluginv2::AppInstanceSettings& p);
// `plugin_id` becomes the settings' Type.
backend::DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& p,
                                              const std::string& plugin_id);
backend::PluginContext FromProto(const pluginv2::PluginContext& p);
backend::TimeRange FromProto(const pluginv2::TimeRange& p);
backend::DataQuery FromProto(const pluginv2::DataQuery& p);
backend::QueryDataRequest FromProto(const pluginv2::QueryDataRequest& p);
backend::QueryChunkedDataRequest FromProto(const pluginv2::QueryChunkedDataRequest& p);
backend::CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& p);
backend::CollectMetricsRequest FromProto(const pluginv2::CollectMetricsRequest& p);
backend::CallResourceRequest FromProto(const pluginv2::CallResourceRequest& p);

// The same conversions for a message that is no longer needed: the large
// fields (the queries' JSON, the resource call's body) are moved out of it
// instead of copied, so that a request's input is held once.
backend::PluginContext FromProto(pluginv2::PluginContext&& p);
backend::DataQuery FromProto(pluginv2::DataQuery&& p);
backend::QueryDataRequest FromProto(pluginv2::QueryDataRequest&& p);
backend::QueryChunkedDataRequest FromProto(pluginv2::QueryChunkedDataRequest&& p);
backend::CallResourceRequest FromProto(pluginv2::CallResourceRequest&& p);
backend::SubscribeStreamRequest FromProto(const pluginv2::SubscribeStreamRequest& p);
backend::PublishStreamRequest FromProto(const pluginv2::PublishStreamRequest& p);
backend::RunStreamRequest FromProto(const pluginv2::RunStreamRequest& p);
backend::AdmissionRequest FromProto(const pluginv2::AdmissionRequest& p);
backend::ConversionRequest FromProto(const pluginv2::ConversionRequest& p);

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_CONVERT_FROM_PROTOBUF_H_
