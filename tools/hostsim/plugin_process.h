// Starts a plugin executable the way the host does and connects to it:
// the cookie and protocol variables, the handshake line on its standard
// output, the socket (with mutual TLS when asked), its stdio stream, and
// shutdown through the controller.
//
// Thread-safety: one PluginProcess is driven by one thread; the channel it
// returns may be used from any thread.
#ifndef VT_TOOLS_HOSTSIM_PLUGIN_PROCESS_H_
#define VT_TOOLS_HOSTSIM_PLUGIN_PROCESS_H_

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "sdk/transport/grpcplugin/mux.h"

namespace vt::hostsim {

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network, address, protocol, server_cert;
  bool multiplex = false;  // the line ended with |true
};
Result<Handshake> ParseHandshake(const std::string& line);

class PluginProcess {
 public:
  ~PluginProcess();

  // Starts `path` and reads its handshake line (at most 30 s). With
  // `multiplex` the plugin is asked to multiplex, and every channel is one
  // stream of a single socket connection. The plugin starts as the host
  // starts it: no signal blocked, SIGINT and SIGTERM at their default
  // actions, whatever this process has set.
  static Result<std::unique_ptr<PluginProcess>> Start(const std::string& path, bool tls,
                                                      bool multiplex = false);

  // A new connection to the plugin (each call opens its own).
  std::shared_ptr<grpc::Channel> NewChannel() const;
  const Handshake& handshake() const { return handshake_; }

  // Prints the plugin's stdio stream to standard error in the background,
  // or hands each chunk to `sink` (called on the stream's thread).
  void StreamStdio(std::function<void(std::string_view)> sink = nullptr);
  // RequestShutdown, then WaitExit.
  int Shutdown();
  // Calls the controller's Shutdown (at most 5 s) and ends the stdio
  // stream.
  void RequestShutdown();
  // Waits for the process to end (at most 5 s, then kills it) and reaps
  // it; returns its exit status, or -1 when it ended by a signal or had to
  // be killed. wait_status() then holds waitpid's status.
  int WaitExit();
  int wait_status() const { return wait_status_; }
  // The process ID until WaitExit has reaped it, then -1.
  pid_t pid() const { return pid_; }

 private:
  PluginProcess() = default;

  pid_t pid_ = -1;
  int wait_status_ = 0;
  Handshake handshake_;
  bool tls_ = false;
  std::string client_cert_pem_, client_key_pem_, server_cert_pem_;
  std::unique_ptr<grpcplugin::MuxClient> mux_;
  std::string mux_dir_;  // holds the local socket that forwards into the session
  std::shared_ptr<grpc::Channel> stdio_channel_;
  std::unique_ptr<grpc::ClientContext> stdio_ctx_;
  std::thread stdio_thread_;
};

}  // namespace vt::hostsim

#endif  // VT_TOOLS_HOSTSIM_PLUGIN_PROCESS_H_
