// redshift-data-emulator: a local stand-in for the AWS endpoints the plugin
// calls (Redshift Data API, Secrets Manager, Redshift, Redshift Serverless,
// STS), backed by PostgreSQL. See README.md.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tools/emulator/config.h"
#include "tools/emulator/server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: redshift-data-emulator --config FILE [--port N] [--ready-file FILE]\n"
               "  --port N          listen port on the loopback address (0: any free port)\n"
               "  --ready-file FILE write the bound port to FILE once listening\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path, ready_file;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--config")
      config_path = argv[++i];
    else if (arg == "--ready-file")
      ready_file = argv[++i];
    else if (arg == "--port")
      port = std::atoi(argv[++i]);
    else
      return Usage();
  }
  if (config_path.empty()) return Usage();
  auto config = vt::emulator::LoadConfig(config_path);
  if (!config.ok()) {
    std::fprintf(stderr, "redshift-data-emulator: %s\n", config.error().Message().c_str());
    return 1;
  }
  if (port >= 0) config->listen_port = port;

  // Signals are taken by one thread with sigwait, so that the server is
  // stopped outside of a signal handler.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vt::emulator::Server server(std::move(*config));
  auto bound = server.Start();
  if (!bound.ok()) {
    std::fprintf(stderr, "redshift-data-emulator: %s\n", bound.error().Message().c_str());
    return 1;
  }
  std::thread waiter([&server, set] {
    int sig = 0;
    sigwait(&set, &sig);
    server.Stop();
  });
  std::fprintf(stderr, "redshift-data-emulator: listening on http://127.0.0.1:%d\n", *bound);
  if (!ready_file.empty()) {
    std::string tmp = ready_file + ".tmp";
    std::ofstream(tmp) << *bound << "\n";
    std::rename(tmp.c_str(), ready_file.c_str());
  }
  server.Serve();
  // Serve returned: either a signal arrived (the waiter is done) or the
  // server failed; wake the waiter in the latter case.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
