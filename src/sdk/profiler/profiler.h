// The optional profiling HTTP server, switched on by the environment the
// host gives the plugin.
//
// Endpoints under /debug/pprof/: the index, "cmdline", "profile" (a CPU
// profile of `seconds` seconds in gperftools' format, readable by pprof),
// "symbol", "trace" (per-thread CPU time sampled over `seconds`), and the
// delta profiles "delta_heap" (allocator statistics), "delta_block" and
// "delta_mutex" (voluntary and involuntary context switches), each holding
// only what changed since the previous request of the same profile.
//
// The server listens on the loopback interface only: a profiler exposes the
// process's memory layout and command line.
//
// Thread-safety: StartProfiler runs once at start-up; the server answers on
// its own thread.
#ifndef VT_SDK_PROFILER_PROFILER_H_
#define VT_SDK_PROFILER_PROFILER_H_

#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace vt::profiler {

using Getenv = std::function<const char*(const char*)>;

struct ProfilerConfig {
  bool enabled = false;
  std::string port = "6060";
  int block_rate = 0;
  int mutex_rate = 0;
};

// Reads "VT_PLUGINS_PROFILER" (deprecated; enabled when it equals the
// plugin ID), "VT_PLUGIN_PROFILING_ENABLED", the port variables and the
// block and mutex rates, logging the warnings and parse errors.
ProfilerConfig ProfilerConfigFromEnv(const std::string& plugin_id, const Getenv& getenv = nullptr);

class ProfilingServer {
 public:
  virtual ~ProfilingServer() = default;
  // The port actually bound (useful with port "0").
  virtual int port() const = 0;
  virtual void Stop() = 0;
};

// Starts the server on 127.0.0.1:`port` in the background.
Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(const ProfilerConfig& cfg);

// Reads the configuration and, when enabled, logs "Profiling enabled" and
// starts the server for the life of the process. Failures are only logged.
void StartProfiler(const std::string& plugin_id, const Getenv& getenv = nullptr);

}  // namespace vt::profiler

#endif  // VT_SDK_PROFILER_PROFILER_H_
