// Redirection of the process's standard output and error into the stdio
// service of the serving layer.
//
// After Redirect, file descriptors 1 and 2 are pipes. One thread per pipe
// drains it at once into a bounded buffer (so that writers never block,
// even when no host reads the stream); when the buffer is full the oldest
// bytes are dropped. StreamStdio sends the buffered bytes to the host in
// chunks of at most 1024 bytes until the host cancels the call.
//
// Thread-safety: safe for concurrent use after Create.
#ifndef VT_SDK_TRANSPORT_GRPCPLUGIN_STDIO_H_
#define VT_SDK_TRANSPORT_GRPCPLUGIN_STDIO_H_

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "sdk/genproto/pluginv2/plugin.grpc.pb.h"

namespace vt::grpcplugin {

class StdioRedirector final : public plugin::GRPCStdio::Service,
                              public std::enable_shared_from_this<StdioRedirector> {
 public:
  static constexpr size_t kChunkSize = 1024;

  // Creates the two pipes. `max_buffered` bounds the bytes kept per stream.
  static Result<std::shared_ptr<StdioRedirector>> Create(size_t max_buffered = 1 << 20);
  ~StdioRedirector() override;

  // Points descriptors 1 and 2 at the pipes and starts the drain threads.
  // Call once, after the handshake line was written.
  void Redirect();

  grpc::Status StreamStdio(grpc::ServerContext* sc, const plugin::Empty* req,
                           grpc::ServerWriter<plugin::StdioData>* writer) override;

 private:
  StdioRedirector(int out_r, int out_w, int err_r, int err_w, size_t max_buffered);
  void Drain(int fd, plugin::StdioData::Channel channel);

  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  int out_r_, out_w_, err_r_, err_w_;
  size_t max_buffered_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> chunks_;
  size_t buffered_ = 0;
};

}  // namespace vt::grpcplugin

#endif  // VT_SDK_TRANSPORT_GRPCPLUGIN_STDIO_H_
