// A request message that its method handler owns and may take apart.
//
// gRPC hands a method handler its request as a const message, so the large
// fields of a request (a query's JSON, a resource call's body) would be
// copied into the request model while the message still holds them. A
// method registered with RequestMessage<M> as its request type receives
// the parsed message in `message`, which the handler may move fields out
// of. The wire bytes are released as soon as they are parsed.
//
// Thread-safety: belongs to one call.
#ifndef VT_SDK_TRANSPORT_REQUEST_MESSAGE_H_
#define VT_SDK_TRANSPORT_REQUEST_MESSAGE_H_

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/byte_buffer.h>

namespace vt::transport {

template <class M>
struct RequestMessage {
  // Mutable: the handler receives a const RequestMessage but owns it.
  mutable M message;
};

}  // namespace vt::transport

template <class M>
class grpc::SerializationTraits<vt::transport::RequestMessage<M>> {
 public:
  static grpc::Status Serialize(const vt::transport::RequestMessage<M>& msg, grpc::ByteBuffer* bb,
                                bool* own_buffer) {
    return grpc::GenericSerialize<grpc::ProtoBufferWriter, M>(msg.message, bb, own_buffer);
  }
  // Parses and then clears `buffer`, as for a plain message.
  static grpc::Status Deserialize(grpc::ByteBuffer* buffer, vt::transport::RequestMessage<M>* msg) {
    return grpc::GenericDeserialize<grpc::ProtoBufferReader, M>(buffer, &msg->message);
  }
};

#endif  // VT_SDK_TRANSPORT_REQUEST_MESSAGE_H_
