/*
 * Carries what the process writes to descriptors 1 and 2 over to a gRPC stream. Create makes the
 * pipes, Redirect puts their write ends in place and starts two Drain threads, and both threads
 * append to one queue. StreamStdio takes chunks off the front of that queue. mu_ guards the queue
 * and its byte count, which covers both channels together.
 */
#include "sdk/transport/grpcplugin/stdio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/format.h"
#include "core/syscall.h"

namespace vt::grpcplugin {

Result<std::shared_ptr<StdioRedirector>> StdioRedirector::Create(size_t max_buffered) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::New(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // close may overwrite errno, so the reason for the failure is saved first.
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error::New(std::strerror(e));
  }
  return std::shared_ptr<StdioRedirector>(
      new StdioRedirector(out[0], out[1], err[0], err[1], max_buffered));
}

StdioRedirector::StdioRedirector(int out_r, int out_w, int err_r, int err_w, size_t max_buffered)
    : out_r_(out_r), out_w_(out_w), err_r_(err_r), err_w_(err_w), max_buffered_(max_buffered) {}

// The drain threads are detached and hold the redirector: it lives as long
// as the process may still write to descriptors 1 and 2 (log lines written
// while the server shuts down included).
StdioRedirector::~StdioRedirector() = default;

void StdioRedirector::Redirect() {
  // Flushed now, text still in the stdio buffers goes to the old descriptors; later it would end
  // up in the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out_w_, 1);
  ::dup2(err_w_, 2);
  ::close(out_w_);
  ::close(err_w_);
  auto self = shared_from_this();
  std::thread([self] { self->Drain(self->out_r_, plugin::StdioData::STDOUT); }).detach();
  std::thread([self] { self->Drain(self->err_r_, plugin::StdioData::STDERR); }).detach();
}

void StdioRedirector::Drain(int fd, plugin::StdioData::Channel channel) {
  char buf[kChunkSize];
  for (;;) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) return;
    std::lock_guard<std::mutex> l(mu_);
    chunks_.push_back(Chunk{channel, std::string(buf, static_cast<size_t>(n))});
    buffered_ += static_cast<size_t>(n);
    // With the default limit of 1048576 bytes, 1024 full chunks fit exactly; one more drops the
    // oldest chunk, whichever channel it came from.
    while (buffered_ > max_buffered_ && !chunks_.empty()) {
      buffered_ -= chunks_.front().data.size();
      chunks_.pop_front();
    }
    cv_.notify_one();
  }
}

grpc::Status StdioRedirector::StreamStdio(grpc::ServerContext* sc, const plugin::Empty*,
                                          grpc::ServerWriter<plugin::StdioData>* writer) {
  while (!sc->IsCancelled()) {
    Chunk chunk;
    {
      std::unique_lock<std::mutex> l(mu_);
      // The 100 ms limit lets the loop look at IsCancelled even when nothing is written.
      if (!cv_.wait_for(l, std::chrono::milliseconds(100), [this] { return !chunks_.empty(); })) {
        continue;
      }
      // The chunk is moved out under the lock and written after it is released, so a slow host
      // does not hold up the drain threads.
      chunk = std::move(chunks_.front());
      chunks_.pop_front();
      buffered_ -= chunk.data.size();
    }
    plugin::StdioData msg;
    msg.set_channel(chunk.channel);
    msg.set_data(std::move(chunk.data));
    if (!writer->Write(msg)) break;
  }
  return grpc::Status::OK;
}

}  // namespace vt::grpcplugin
