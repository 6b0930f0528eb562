/*
 * Takes a data source plugin from its command line to the end of serving. The arguments choose
 * between an information mode, which prints and exits, and serving, which blocks. For serving, a
 * single manager built over the instance providers is set as the handler of health, resource,
 * query, chunked query and stream calls, so they share the same instances. SIGINT is masked before
 * anything here starts a thread, and the tracer is set up before serving and shut down after it.
 */
#include "sdk/app/datasource/manage.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "core/panic.h"
#include "core/process_exit.h"
#include "sdk/app/datasource/flags.h"
#include "sdk/app/serve/manage.h"
#include "sdk/backend/buildinfo/buildinfo.h"
#include "sdk/instances/automanagement/manager.h"
#include "sdk/log/log.h"
#include "sdk/profiler/profiler.h"
#include "sdk/tracing/setup.h"

namespace vt::datasource {

void BlockInterrupts() {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  // SIG_BLOCK adds SIGINT to the thread's mask and leaves other signals as they were, so a second
  // call changes nothing.
  pthread_sigmask(SIG_BLOCK, &sigint, nullptr);
}

Error Manage(const std::string& plugin_id, instances::InstanceFactoryFunc factory,
             const ManageOpts& opts, const std::vector<std::string>& args) {
  Result<Flags> flags = ParseFlags(args);
  if (!flags.ok()) {
    std::fprintf(stderr, "%s\n%s", flags.error().Message().c_str(), Usage(plugin_id).c_str());
    ExitProcess(2);
  }
  if (flags->version || flags->buildinfo) {
    std::string out;
    if (Error err = buildinfo::RunInfoMode(flags->version, flags->buildinfo, &out)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      ExitProcess(1);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    ExitProcess(0);
  }
  // The entry has blocked SIGINT already; blocked again for an entry that
  // has not, before the threads started below (profiler, tracer, gRPC).
  BlockInterrupts();

  profiler::StartProfiler(plugin_id);
  std::string version;
  if (auto info = buildinfo::GetBuildInfo(); info.ok()) {
    version = info->Version;
  } else {
    // Missing build info does not stop the start: version stays empty and the tracer is set up
    // with that.
    log::Default().Debug("Failed to get build info", {"error", info.error()});
  }
  if (Error err = tracing::SetupTracer(plugin_id, version, {})) {
    return Errorf("setup tracer: %w", err);
  }
  Check(static_cast<bool>(factory), "fn cannot be nil");

  auto provider = instances::NewInstanceProvider(std::move(factory));
  auto standard = instancemgmt::New(provider, std::chrono::seconds(5));
  auto instances = instancemgmt::NewWrapper(provider, standard,
                                            [provider] { return instancemgmt::NewTTL(provider); });
  auto manager = std::make_shared<automanagement::Manager>(instances);

  serve::ServeOpts server_opts;
  // GRPCServeOpts registers the resource, data and stream services only for handlers that are set,
  // so dropping one of these assignments also drops what it serves.
  server_opts.CheckHealthHandler = manager;
  server_opts.CallResourceHandler = manager;
  server_opts.QueryDataHandler = manager;
  server_opts.QueryChunkedDataHandler = manager;
  server_opts.StreamHandler = manager;
  server_opts.GRPCSettings = opts.GRPCSettings;
  server_opts.HandlerMiddlewares = opts.HandlerMiddlewares;
  server_opts.ServerInterceptors = opts.ServerInterceptors;
  Error served = serve::Manage(plugin_id, server_opts, flags->standalone);
  // The result is held in served so that the tracer is shut down after a failed run too.
  tracing::ShutdownTracer();
  return served;
}

}  // namespace vt::datasource
