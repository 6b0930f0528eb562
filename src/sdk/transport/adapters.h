// The gRPC services of the host protocol, served by thin adapters: each
// converts the protocol message into the request model, calls the handler
// and converts the result back. Adapters hold no per-call state; every
// call runs on its own server thread, with a Context cancelled when the
// gRPC call is, and panics recovered into UNKNOWN statuses.
//
// Thread-safety: adapters are immutable after construction; the handler
// they call must be safe for concurrent use.
#ifndef VT_SDK_TRANSPORT_ADAPTERS_H_
#define VT_SDK_TRANSPORT_ADAPTERS_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/backend/handler.h"
#include "sdk/genproto/pluginv2/backend.grpc.pb.h"
#include "sdk/transport/request_budget.h"

namespace vt::transport {

// Produces the Prometheus text of the process's metrics.
using MetricsGatherer = std::function<Result<std::string>()>;
// The process-wide registry's text exposition.
MetricsGatherer DefaultMetricsGatherer();

class DiagnosticsAdapter final : public pluginv2::Diagnostics::Service {
 public:
  // `health` may be null (health checks then answer OK).
  DiagnosticsAdapter(MetricsGatherer metrics, std::shared_ptr<backend::CheckHealthHandler> health)
      : metrics_(std::move(metrics)), health_(std::move(health)) {}

  grpc::Status CheckHealth(grpc::ServerContext* sc, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override;
  grpc::Status CollectMetrics(grpc::ServerContext* sc, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override;

 private:
  MetricsGatherer metrics_;
  std::shared_ptr<backend::CheckHealthHandler> health_;
};

// A serialized message's pieces (ToWirePieces) as one byte buffer: large
// pieces are handed over as they stand (the buffer owns them from then
// on), small ones copied.
grpc::ByteBuffer ToByteBuffer(std::vector<std::string> pieces);

// The stream type of the calls whose adapters read their request
// themselves (RequestGate); they answer with serialized messages.
using CallStream = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// The pluginv2.Data service. Its methods are registered here rather than
// through the generated service class: so that their requests are read
// when the request budgets allow (RequestGate) and their large fields moved,
// not copied, into the request model; and so that both methods answer with
// serialized responses, the encoded frames going to the transport as they
// are (ToWirePieces), without being copied into a protobuf message and then
// again into its serialization.
class DataAdapter final : public grpc::Service {
 public:
  // `chunked` may be null (chunked queries then answer status 501); `gate`
  // may be null (requests are then read at once).
  DataAdapter(std::shared_ptr<backend::QueryDataHandler> query,
              std::shared_ptr<backend::QueryChunkedDataHandler> chunked,
              std::shared_ptr<RequestGate> gate = nullptr);

  // Reads a pluginv2.QueryDataRequest from `stream` and answers with one
  // serialized pluginv2.QueryDataResponse.
  grpc::Status QueryData(grpc::ServerContext* sc, CallStream* stream);
  // Reads a pluginv2.QueryChunkedDataRequest from `stream`; each message
  // written is a serialized pluginv2.QueryChunkedDataResponse.
  grpc::Status QueryChunkedData(grpc::ServerContext* sc, CallStream* stream);

 private:
  std::shared_ptr<backend::QueryDataHandler> query_;
  std::shared_ptr<backend::QueryChunkedDataHandler> chunked_;
  std::shared_ptr<RequestGate> gate_;
};

// The pluginv2.Resource service, registered by hand like the data service:
// the request is read when the budgets allow and its body moved into the
// request model, and each answer part leaves as a serialized
// pluginv2.CallResourceResponse.
class ResourceAdapter final : public grpc::Service {
 public:
  // `handler` may be null (calls then answer status 501); `gate` may be
  // null.
  explicit ResourceAdapter(std::shared_ptr<backend::CallResourceHandler> handler,
                           std::shared_ptr<RequestGate> gate = nullptr);

  grpc::Status CallResource(grpc::ServerContext* sc, CallStream* stream);

 private:
  std::shared_ptr<backend::CallResourceHandler> handler_;
  std::shared_ptr<RequestGate> gate_;
};

class StreamAdapter final : public pluginv2::Stream::Service {
 public:
  // `handler` may be null (calls then fail UNIMPLEMENTED "not implemented").
  explicit StreamAdapter(std::shared_ptr<backend::StreamHandler> handler)
      : handler_(std::move(handler)) {}

  grpc::Status SubscribeStream(grpc::ServerContext* sc, const pluginv2::SubscribeStreamRequest* req,
                               pluginv2::SubscribeStreamResponse* resp) override;
  grpc::Status PublishStream(grpc::ServerContext* sc, const pluginv2::PublishStreamRequest* req,
                             pluginv2::PublishStreamResponse* resp) override;
  grpc::Status RunStream(grpc::ServerContext* sc, const pluginv2::RunStreamRequest* req,
                         grpc::ServerWriter<pluginv2::StreamPacket>* writer) override;

 private:
  std::shared_ptr<backend::StreamHandler> handler_;
};

}  // namespace vt::transport

#endif  // VT_SDK_TRANSPORT_ADAPTERS_H_
