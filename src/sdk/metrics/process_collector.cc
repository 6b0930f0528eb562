// The process's own metrics, read from /proc on each gathering.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sdk/metrics/registry.h"

namespace vt::metrics {
namespace {

class ProcessCollector final : public Collector {
 public:
  // The registry checks these names for duplicates, so a family added to `Collect` belongs here
  // too. `Collect` may emit fewer, as a source that cannot be read leaves its families out.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_max_fds",
            "process_open_fds",
            "process_resident_memory_bytes",
            "process_start_time_seconds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes"};
  }

  void Collect(std::vector<Family>& out) const override {
    // The kernel reports CPU and start times in clock ticks and resident memory in pages; these
    // two factors turn them into seconds and bytes.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    std::ifstream stat("/proc/self/stat");
    std::string line;
    if (std::getline(stat, line)) {
      // Fields after the command name (which may hold spaces) start at ')'.
      auto close = line.rfind(')');
      // Skips ") ", so for "42 (a b) S 1" the first token is "S". Searching from the right copes
      // with a command name that itself holds a ')'.
      std::istringstream in(line.substr(close + 2));
      std::vector<std::string> f;
      for (std::string tok; in >> tok;) f.push_back(tok);
      // f[0] is field 3 (state); utime=14, stime=15, starttime=22, vsize=23, rss=24.
      auto field = [&](int n) { return std::stod(f.at(static_cast<size_t>(n - 3))); };
      // Field 24 sits at index 21, so 22 tokens are the least that keep each lookup below in
      // range.
      if (f.size() >= 22) {
        Add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
            MetricType::kCounter, (field(14) + field(15)) / ticks);
        Add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.",
            MetricType::kGauge, field(23));
        Add(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
            MetricType::kGauge, field(24) * page);
        // The start time counts from boot, so the boot time is added: at 100 ticks per second,
        // 5000 ticks is 50 seconds after boot.
        Add(out, "process_start_time_seconds",
            "Start time of the process since unix epoch in seconds.", MetricType::kGauge,
            BootTime() + field(22) / ticks);
      }
    }
    Add(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge, OpenFds());
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      Add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
          static_cast<double>(rl.rlim_cur));
    }
    if (getrlimit(RLIMIT_AS, &rl) == 0) {
      // An unlimited address space is reported as 2^64, a finite number.
      double v =
          rl.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(rl.rlim_cur);
      Add(out, "process_virtual_memory_max_bytes",
          "Maximum amount of virtual memory available in bytes.", MetricType::kGauge, v);
    }
  }

 private:
  // Appends a family with one sample that has no suffix and no labels, so it prints as the bare
  // name and value.
  static void Add(std::vector<Family>& out, const char* name, const char* help, MetricType t,
                  double v) {
    out.push_back(Family{name, help, t, {Sample{"", {}, v}}});
  }
  // Gives the epoch second after the "btime " prefix of six characters, or 0 when no such line is
  // found.
  static double BootTime() {
    std::ifstream in("/proc/stat");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
  }
  static double OpenFds() {
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    double n = 0;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    // Reading the directory opens a descriptor that is listed too: entries 0, 1, 2 and 3 count as
    // 4 and give 3.
    return n - 1;  // the directory stream itself
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace vt::metrics
