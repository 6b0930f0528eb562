// The emulator's HTTP front: one loopback endpoint for every service, as
// when a client's base endpoint override points all services at one URL.
//
// Every request is SigV4-verified, dispatched on X-Amz-Target (JSON
// protocols) or the form's Action and the credential scope's service (query
// protocol), passed through the fault injector and answered in the
// service's own wire format. "/__admin/faults" (GET, PUT, DELETE) switches
// faults at run time; "/__admin/health" answers {"status":"ok"}.
//
// Thread-safety: `Start` and `Serve` are called once from the main thread;
// `Stop` may be called from any thread.
#ifndef VT_TOOLS_EMULATOR_SERVER_H_
#define VT_TOOLS_EMULATOR_SERVER_H_

#include <memory>

#include "core/error.h"
#include "tools/emulator/config.h"

namespace vt::emulator {

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listening socket; returns the bound port.
  Result<int> Start();
  // Serves until `Stop`.
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_SERVER_H_
