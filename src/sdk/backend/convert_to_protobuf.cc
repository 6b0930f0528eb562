#include "sdk/backend/convert_to_protobuf.h"

#include "core/error_source.h"
#include "core/panic.h"
#include "sdk/backend/frame_encoding.h"

namespace vt::backend {
namespace {

bool ValidStatus(int s) { return s >= 100 && s < 600; }

}  // namespace

int ProtoStatus(const DataResponse& r) {
  int status = r.Status;
  if (r.Error && !ValidStatus(status)) status = GuessErrorStatus(r.Error);
  if (ValidStatus(status)) return status;
  return status == 0 ? 200 : 0;
}

Result<pluginv2::QueryDataResponse> ToProto(QueryDataResponse& resp, DataFrameFormat format) {
  const bool known_format = format == DataFrameFormat::kArrow || format == DataFrameFormat::kJSON;
  pluginv2::QueryDataResponse out;
  auto& responses = *out.mutable_responses();
  for (auto& [ref_id, dr] : resp.Responses) {
    pluginv2::DataResponse& p = responses[ref_id];
    p.mutable_frames()->Reserve(static_cast<int>(dr.Frames.size()));
    for (const auto& frame : dr.Frames) {
      if (!frame) return Error::New("frame can not be nil");
      if (!known_format) return Error::New("unsupported data frame format");
      if (frame->ref_id.empty()) frame->ref_id = ref_id;
      VT_ASSIGN_OR_RETURN(std::string bytes, EncodeFrame(*frame, format));
      p.add_frames(std::move(bytes));
    }
    if (dr.Error) p.set_error(dr.Error.Message());
    p.set_status(ProtoStatus(dr));
    p.set_errorsource(dr.ErrorSource);
    p.set_format(static_cast<pluginv2::DataFrameFormat>(format));
  }
  return out;
}

pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& r) {
  pluginv2::CheckHealthResponse out;
  switch (r.Status) {
    case HealthStatus::kUnknown:
      out.set_status(pluginv2::CheckHealthResponse::UNKNOWN);
      break;
    case HealthStatus::kOk:
      out.set_status(pluginv2::CheckHealthResponse::OK);
      break;
    case HealthStatus::kError:
      out.set_status(pluginv2::CheckHealthResponse::ERROR);
      break;
    default:
      throw Panic("unsupported protobuf health status type in sdk");
  }
  out.set_message(r.Message);
  out.set_jsondetails(r.JSONDetails);
  return out;
}

pluginv2::CallResourceResponse ToProto(const CallResourceResponse& r) {
  pluginv2::CallResourceResponse out;
  out.set_code(r.Status);
  for (const auto& [k, values] : r.Headers) {
    auto& list = (*out.mutable_headers())[k];
    for (const auto& v : values) list.add_values(v);
  }
  out.set_body(r.Body);
  return out;
}

}  // namespace vt::backend
