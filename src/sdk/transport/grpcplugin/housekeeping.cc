/*
 * Answers the host's housekeeping calls: Shutdown passes the request on through request_stop_ and
 * returns OK, and StartStream reads until the stream ends, refusing each knock under the service
 * ID it came with. Both bodies run inside Recover.
 */
#include "sdk/transport/grpcplugin/housekeeping.h"

#include "sdk/transport/grpcplugin/call_context.h"

namespace vt::grpcplugin {

grpc::Status ControllerService::Shutdown(grpc::ServerContext*, const plugin::Empty*,
                                         plugin::Empty*) {
  return Recover([&] {
    request_stop_();
    return grpc::Status::OK;
  });
}

grpc::Status BrokerService::StartStream(
    grpc::ServerContext*, grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) {
  return Recover([&] {
    plugin::ConnInfo in;
    while (stream->Read(&in)) {
      // Messages without a set knock flag get no answer.
      if (!in.has_knock() || !in.knock().knock()) continue;
      plugin::ConnInfo out;
      out.set_service_id(in.service_id());
      out.mutable_knock()->set_ack(false);
      out.mutable_knock()->set_error("no connection for this service ID");
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  });
}

}  // namespace vt::grpcplugin
