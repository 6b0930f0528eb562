// Process entry of the plugin.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/process_exit.h"
#include "main/factory.h"
#include "main/memory.h"
#include "sdk/app/datasource/manage.h"
#include "sdk/harcapture/har.h"
#include "sdk/log/log.h"

namespace {

// The environment variable `name` as a whole number from `min` to `max`
// (or -1 for "off" where `off` allows it); nothing when it is unset or
// empty, and an error logged and nothing when it is anything else.
std::optional<int64_t> WholeNumberSetting(const char* name, int64_t min, int64_t max, bool off) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  const std::string_view text(value);
  if (off && text == "off") return -1;
  int64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  if (r.ec == std::errc() && r.ptr == text.data() + text.size() && n >= min && n <= max) return n;
  vt::log::Default().Error(vt::Sprintf("%s must be a whole number from %d to %d%s; ignored", name,
                                       min, max, off ? " or off" : ""),
                           {"value", std::string(text)});
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all, before any thread exists (the memory keeper's is the
  // first): every thread inherits the blocked SIGINT, and only the
  // serving layer's own thread takes the signal.
  vt::datasource::BlockInterrupts();
  vt::memory::TuneAllocator();
  vt::memory::MemoryKeeper keeper;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Query requests that ask for it get their outgoing HTTP exchanges back as
  // an HTTP Archive.
  vt::harcapture::InstallHarCapture();
  vt::datasource::ManageOpts opts;
  // Under a tight memory limit: the calls served at once on the host's
  // connection, and the request budgets (in MiB, or "off").
  if (auto n = WholeNumberSetting("VT_GRPC_MAX_CONCURRENT_STREAMS", 1, 1'000'000, false)) {
    opts.GRPCSettings.MaxConcurrentStreams = static_cast<int>(*n);
  }
  if (auto n = WholeNumberSetting("VT_RECEIVED_REQUEST_BUDGET_MIB", 1, 1 << 20, true)) {
    opts.GRPCSettings.ReceivedRequestBudget = *n < 0 ? -1 : *n << 20;
  }
  if (auto n = WholeNumberSetting("VT_LARGE_REQUEST_BUDGET_MIB", 1, 1 << 20, true)) {
    opts.GRPCSettings.LargeRequestBudget = *n < 0 ? -1 : *n << 20;
  }
  vt::Error err =
      vt::datasource::Manage(vt::redshift::kPluginID, vt::redshift::NewInstance, opts, args);
  if (err) vt::log::Default().Error(err.Message());
  // Serving is over and the tracer is shut down, but detached threads may
  // still run (deadline timers, the call watcher, handlers the shutdown
  // gave up on): leave without destroying the static objects they use.
  vt::ExitProcess(err ? 1 : 0);
}
