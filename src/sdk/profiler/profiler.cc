/*
 * Runs a small HTTP server that reports on the process itself, using gperftools for CPU profiles
 * and /proc and the allocator for the rest. Start-up reads the environment into a config, binds
 * the port on the calling thread, then serves from a background thread. Delta requests share a
 * table of earlier counters under one lock, while CPU profiles take a separate lock for their
 * whole duration. A stop flag ends long samplings early, so that shutdown can join the thread.
 */
#include "sdk/profiler/profiler.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/format.h"
#include "core/text.h"
#include "sdk/log/log.h"

namespace vt::profiler {
namespace {

// Uses the given lookup when there is one, else the process environment. An unset variable and an
// empty one both return "", and `set` tells them apart.
std::string Env(const Getenv& getenv, const char* name, bool* set = nullptr) {
  const char* v = getenv ? getenv(name) : std::getenv(name);
  if (set) *set = v != nullptr;
  return v ? v : "";
}

// Unset or empty gives 0 silently. Anything else must be a whole number that fits an int: "5"
// gives 5, while "x1" or "5x" is logged and gives 0, so a bad rate does not prevent start-up.
int ParseRate(const Getenv& getenv, const char* name) {
  std::string v = Env(getenv, name);
  if (v.empty()) return 0;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good value.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  if (end != v.c_str() + v.size() || errno == ERANGE || n > INT32_MAX || n < INT32_MIN) {
    log::Default().Error(
        "Failed to parse environment variable as integer",
        {"envVar", name, "error",
         Errorf("%q is not a whole number from %d to %d", v, INT32_MIN, INT32_MAX)});
    return 0;
  }
  return static_cast<int>(n);
}

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counters from /proc/self/status.
std::map<std::string, long long> StatusCounters() {
  std::map<std::string, long long> out;
  std::istringstream in(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches") {
      out[key] = std::atoll(line.c_str() + colon + 1);
    }
  }
  return out;
}

// The allocator's figures are unsigned; they are made signed here so that a delta can be negative
// when memory was released.
std::map<std::string, long long> HeapCounters() {
  struct mallinfo2 mi = mallinfo2();
  return {{"arena_bytes", static_cast<long long>(mi.arena)},
          {"mmap_bytes", static_cast<long long>(mi.hblkhd)},
          {"in_use_bytes", static_cast<long long>(mi.uordblks)},
          {"free_bytes", static_cast<long long>(mi.fordblks)},
          {"releasable_bytes", static_cast<long long>(mi.keepcost)},
          {"free_chunks", static_cast<long long>(mi.ordblks)},
          {"mmap_regions", static_cast<long long>(mi.hblks)}};
}

// Routes are registered on construction, Listen is called once, and Stop may be called repeatedly,
// as the destructor calls it too.
class Server final : public ProfilingServer {
 public:
  explicit Server(ProfilerConfig cfg) : cfg_(std::move(cfg)) { Routes(); }
  ~Server() override { Stop(); }

  // Binding happens before the thread starts, so a bad or occupied port is returned to the caller
  // and port() is already right when this succeeds. "0" lets the system choose a port, and "70000"
  // is refused by the range check.
  Error Listen() {
    int port = 0;
    try {
      port = std::stoi(cfg_.port);
    } catch (...) {
      return Errorf("invalid profiling port %q", cfg_.port);
    }
    if (port < 0 || port > 65535) return Errorf("invalid profiling port %q", cfg_.port);
    if (port == 0) {
      port_ = http_.bind_to_any_port("127.0.0.1");
    } else {
      // This call reports just success or failure, so the result is mapped to the port or -1,
      // which lets one check serve both branches.
      port_ = http_.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ < 0) return Errorf("listen tcp 127.0.0.1:%s: cannot bind", cfg_.port);
    thread_ = std::thread([this] {
      // A return from the serving loop is logged just when Stop did not ask for it.
      if (!http_.listen_after_bind() && !stopping_) {
        log::Default().Error("Error Running profiler", {"error", Error::New("server stopped")});
      }
    });
    return Error();
  }

  int port() const override { return port_; }
  void Stop() override {
    // Set before the server is stopped, so that running samplings end within about a tenth of a
    // second and the thread does not log the stop as an error.
    stopping_ = true;
    http_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Text of the counters that changed since the previous request of `name`.
  std::string Delta(const std::string& name, const std::map<std::string, long long>& now,
                    const std::string& header) {
    // Requests are handled by a pool of threads, and the compare and replace below must be one
    // step or two requests could report the same change.
    std::lock_guard<std::mutex> l(mu_);
    auto& prev = previous_[name];
    std::string out = header;
    for (const auto& [k, v] : now) {
      // A counter without an earlier value counts from 0, so the first request shows totals:
      // readings of 100 and then 130 give 100 and then 30. Unchanged counters are listed as 0.
      long long d = v - (prev.count(k) ? prev[k] : 0);
      out += k + ": " + std::to_string(d) + "\n";
    }
    prev = now;
    return out;
  }

  // Returns the default when the parameter is absent and -1 when it is not a positive whole
  // number. Larger values are cut to max: with a max of 300, "500" gives 300.
  static int Seconds(const httplib::Request& req, int def, int max) {
    if (!req.has_param("seconds")) return def;
    char* end = nullptr;
    std::string v = req.get_param_value("seconds");
    long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n <= 0) return -1;
    return static_cast<int>(std::min<long>(n, max));
  }

  void Routes() {
    http_.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "profiles:\ncmdline\nprofile?seconds=N\nsymbol\ntrace?seconds=N\ndelta_heap\n"
          "delta_block\ndelta_mutex\n",
          "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(ReadFile("/proc/self/cmdline"), "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/profile", [this](const httplib::Request& req, httplib::Response& res) {
      int secs = Seconds(req, 30, 300);
      if (secs < 0) {
        res.status = 400;
        res.set_content("bad seconds\n", "text/plain");
        return;
      }
      // The profiler is one per process, so a second request is turned away at once instead of
      // waiting up to five minutes for the first.
      std::unique_lock<std::mutex> busy(cpu_mu_, std::try_to_lock);
      if (!busy.owns_lock()) {
        res.status = 500;
        res.set_content("Could not enable CPU profiling: cpu profiling already in use\n",
                        "text/plain");
        return;
      }
      // mkstemp writes the final name into this array, so it cannot be a pointer to a literal.
      char path[] = "/tmp/vt-cpu-profile-XXXXXX";
      int fd = mkstemp(path);
      if (fd < 0) {
        res.status = 500;
        return;
      }
      // Just the unique name is needed, as ProfilerStart opens the path itself.
      close(fd);
      if (!ProfilerStart(path)) {
        unlink(path);
        res.status = 500;
        res.set_content("Could not enable CPU profiling\n", "text/plain");
        return;
      }
      // Sleeps in steps of 100 ms, 300 steps for 30 seconds, to notice a stop between them.
      for (int i = 0; i < secs * 10 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Must come before the read, because it writes out the samples still held in memory.
      ProfilerStop();
      res.set_content(ReadFile(path), "application/octet-stream");
      unlink(path);
    });
    auto symbol = [](const httplib::Request& req, httplib::Response& res) {
      // pprof sends a GET first to learn whether symbols can be looked up; a count above zero
      // means yes.
      if (req.method != "POST") {
        res.set_content("num_symbols: 1\n", "text/plain; charset=utf-8");
        return;
      }
      std::string out;
      // The body is a list of hexadecimal addresses such as "0x4005d0+0x4006a0". Text that does
      // not parse becomes 0 and is skipped.
      for (const auto& tok : Split(req.body, "+")) {
        uintptr_t addr = std::strtoull(tok.c_str(), nullptr, 16);
        Dl_info info;
        // dladdr can find the library yet no symbol, so the name needs its own check.
        if (addr && dladdr(reinterpret_cast<void*>(addr), &info) && info.dli_sname) {
          out += Sprintf("%#x %s\n", static_cast<uint64_t>(addr), info.dli_sname);
        }
      }
      res.set_content(out, "text/plain; charset=utf-8");
    };
    http_.Get("/debug/pprof/symbol", symbol);
    http_.Post("/debug/pprof/symbol", symbol);
    http_.Get("/debug/pprof/trace", [this](const httplib::Request& req, httplib::Response& res) {
      int secs = Seconds(req, 1, 60);
      if (secs < 0) {
        res.status = 400;
        return;
      }
      auto before = ThreadTimes();
      for (int i = 0; i < secs * 10 && !stopping_; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      auto after = ThreadTimes();
      std::string out = Sprintf("thread cpu ticks over %ds\n", secs);
      for (const auto& [tid, t] : after) {
        // A thread that started during the window has no earlier value and reports all its ticks;
        // one that ended is missing from the second reading and is left out.
        out += tid + ": " + std::to_string(t - (before.count(tid) ? before[tid] : 0)) + "\n";
      }
      res.set_content(out, "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/delta_heap", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(Delta("heap", HeapCounters(), "heap profile: allocator statistics delta\n"),
                      "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/delta_block", [this](const httplib::Request&, httplib::Response& res) {
      auto c = StatusCounters();
      // An absent counter reads as 0. The configured rate appears just in the heading and does not
      // scale the count.
      res.set_content(Delta("block", {{"voluntary_ctxt_switches", c["voluntary_ctxt_switches"]}},
                            Sprintf("block profile: rate %d\n", cfg_.block_rate)),
                      "text/plain; charset=utf-8");
    });
    http_.Get("/debug/pprof/delta_mutex", [this](const httplib::Request&, httplib::Response& res) {
      auto c = StatusCounters();
      res.set_content(
          Delta("mutex", {{"nonvoluntary_ctxt_switches", c["nonvoluntary_ctxt_switches"]}},
                Sprintf("mutex profile: rate %d\n", cfg_.mutex_rate)),
          "text/plain; charset=utf-8");
    });
  }

  static std::map<std::string, long long> ThreadTimes() {
    std::map<std::string, long long> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      // A thread may exit after it was listed; its file then reads as empty and the check below
      // skips it.
      std::string stat = ReadFile(entry.path().string() + "/stat");
      // The thread name stands in parentheses and may itself contain ")", so the last one marks
      // its end.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string tok; in >> tok;) f.push_back(tok);
      // Splitting starts at the third field of the stat line, so indexes 11 and 12 are fields 14
      // and 15: user and system time in clock ticks.
      if (f.size() > 12)
        out[entry.path().filename().string()] =
            std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    }
    return out;
  }

  ProfilerConfig cfg_;
  httplib::Server http_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = -1;
  std::mutex mu_;
  // Separate from mu_, so delta requests are still answered while a CPU profile runs.
  std::mutex cpu_mu_;
  // Last counters by profile name, guarded by mu_.
  std::map<std::string, std::map<std::string, long long>> previous_;
};

}  // namespace

ProfilerConfig ProfilerConfigFromEnv(const std::string& plugin_id, const Getenv& getenv) {
  ProfilerConfig cfg;
  bool legacy_set = false;
  std::string legacy = Env(getenv, "VT_PLUGINS_PROFILER", &legacy_set);
  // Being set is what counts, not the value: when the old variable names another plugin, profiling
  // stays off even if the new one says "true".
  if (legacy_set) {
    cfg.enabled = legacy == plugin_id;
    if (cfg.enabled) {
      log::Default().Warn(
          "Use of VT_PLUGINS_PROFILER environment variable is deprecated and won't be supported "
          "in the future. Please use VT_PLUGIN_PROFILING_ENABLED instead.");
    }
  } else {
    cfg.enabled = Env(getenv, "VT_PLUGIN_PROFILING_ENABLED") == "true";
  }
  bool port_set = false;
  std::string port = Env(getenv, "VT_PLUGINS_PROFILER_PORT", &port_set);
  // The old port variable wins over the new one in the same way, and the default port remains when
  // neither is set.
  if (port_set) {
    log::Default().Warn(
        "Use of VT_PLUGINS_PROFILER_PORT environment variable is deprecated and won't be "
        "supported in the future. Please use VT_PLUGIN_PROFILING_PORT instead.");
    cfg.port = port;
  } else {
    port = Env(getenv, "VT_PLUGIN_PROFILING_PORT", &port_set);
    if (port_set) cfg.port = port;
  }
  cfg.block_rate = ParseRate(getenv, "VT_PLUGIN_PROFILING_BLOCK_RATE");
  cfg.mutex_rate = ParseRate(getenv, "VT_PLUGIN_PROFILING_MUTEX_RATE");
  return cfg;
}

Result<std::unique_ptr<ProfilingServer>> StartProfilingServer(const ProfilerConfig& cfg) {
  auto s = std::make_unique<Server>(cfg);
  VT_RETURN_IF_ERROR(s->Listen());
  return std::unique_ptr<ProfilingServer>(std::move(s));
}

void StartProfiler(const std::string& plugin_id, const Getenv& getenv) {
  ProfilerConfig cfg = ProfilerConfigFromEnv(plugin_id, getenv);
  if (!cfg.enabled) return;
  log::Default().Info("Profiling enabled", {"port", cfg.port, "blockProfileRate", cfg.block_rate,
                                            "mutexProfileRate", cfg.mutex_rate});
  auto server = StartProfilingServer(cfg);
  if (!server.ok()) {
    log::Default().Error("Error Running profiler", {"error", server.error()});
    return;
  }
  // The pointer is never deleted, so no destructor stops the server and joins its thread during
  // process exit.
  static std::unique_ptr<ProfilingServer>* keep = new std::unique_ptr<ProfilingServer>();
  *keep = std::move(*server);  // serves for the life of the process
}

}  // namespace vt::profiler
