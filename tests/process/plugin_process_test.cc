// The plugin executable as the host runs it, with all its background
// threads, against the local Data API emulator (the CTest fixture
// "emulator"; VT_STATE_DIR names its state folder):
//   - while serving, every thread of the process keeps SIGINT blocked;
//     SIGINT sent again and again while queries run is logged and ignored,
//     and every query is answered;
//   - the controller's Shutdown, with slow queries still running and
//     interrupts still arriving, ends the process with status 0;
//   - the standalone server still stops on SIGINT and cleans up.
//
// The plugin is started with SIGINT at its default action (as the host
// starts it): a single thread that lets the signal through ends the
// process.
#include "tools/hostsim/plugin_process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "script_emulator.h"
#include "sdk/data/arrow/reader/ipc_reader.h"
#include "sdk/genproto/pluginv2/backend.grpc.pb.h"

namespace vt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hostsim::PluginProcess;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether thread `task` is inside sigwait: the kernel shows the signals it
// waits for as unblocked while it waits.
bool InSigwait(const fs::path& task) {
  std::istringstream call(ReadFile(task / "syscall"));
  long number = -1;
  return (call >> number) && number == SYS_rt_sigtimedwait;
}

// Whether thread `task` lets SIGINT through, and its name. A thread that
// waits for SIGINT in sigwait counts as blocking it; as it goes in and out
// of sigwait between the reads, a thread counts as open only when every
// one of several looks finds it open.
bool TakesSigint(const fs::path& task, std::string* name) {
  for (int look = 0; look < 20; ++look) {
    if (InSigwait(task)) return false;
    std::istringstream status(ReadFile(task / "status"));
    std::string blocked;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:", 0) == 0) *name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.rfind("SigBlk:", 0) == 0) blocked = line.substr(line.find_first_not_of(" \t", 7));
    }
    if (blocked.empty()) return false;  // the thread has ended
    if (std::stoull(blocked, nullptr, 16) & (1ull << (SIGINT - 1))) return false;
    if (InSigwait(task)) return false;
  }
  return true;
}

// The threads of `pid` that let SIGINT through, as "tid (name)".
std::vector<std::string> ThreadsTakingSigint(pid_t pid) {
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    if (TakesSigint(task.path(), &name)) {
      open.push_back(task.path().filename().string() + " (" + name + ")");
    }
  }
  return open;
}

// The first few of `v` and how many there are in all.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < 5; ++i) out += (i ? ", " : "") + v[i];
  if (v.size() > 5) out += Sprintf(" ... (%d in all)", v.size());
  return out;
}

// How a process ended, from waitpid's status.
std::string Ending(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Whether the process has ended (or is no child of ours any more), without
// reaping it: its ID stays taken, so a signal sent meanwhile cannot reach
// another process.
bool Ended(pid_t pid) {
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

// Sends SIGINT to `pid` every 2 ms until stopped or the process has ended.
class Interrupter {
 public:
  explicit Interrupter(pid_t pid) : thread_([this, pid] { Run(pid); }) {}
  ~Interrupter() { Stop(); }
  Interrupter(const Interrupter&) = delete;
  Interrupter& operator=(const Interrupter&) = delete;

  // Returns once no more signals are sent.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the process has ended (at most `limit`), then stops.
  void AwaitEnd(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!finished_.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    Stop();
  }
  int sent() const { return sent_.load(); }

 private:
  void Run(pid_t pid) {
    while (!stop_.load() && !Ended(pid)) {
      kill(pid, SIGINT);
      ++sent_;
      std::this_thread::sleep_for(2ms);
    }
    finished_ = true;
  }

  std::atomic<bool> stop_{false}, finished_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;  // last: starts once the members above exist
};

class PluginProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string env =
        testsupport::Shell(std::string("cd ") + VT_SOURCE_DIR + " && bash scripts/emulator.sh env");
    endpoint_ = testsupport::EnvLine(env, "VT_EMULATOR_ENDPOINT");
    access_key_ = testsupport::EnvLine(env, "AWS_ACCESS_KEY_ID");
    secret_key_ = testsupport::EnvLine(env, "AWS_SECRET_ACCESS_KEY");
    env_ = env;
  }

  void SetUp() override {
    ASSERT_FALSE(endpoint_.empty()) << "the emulator does not run (fixture \"emulator\"): " << env_;
  }

  // A query of one row holding `n`, answered after `sleep_s` seconds.
  pluginv2::QueryDataRequest Query(int n, double sleep_s) const {
    pluginv2::QueryDataRequest req;
    auto* pc = req.mutable_plugincontext();
    pc->set_orgid(1);
    pc->set_pluginid("vantrel-redshift-datasource");
    auto* ds = pc->mutable_datasourceinstancesettings();
    ds->set_id(31);
    ds->set_uid("process");
    ds->set_name("process");
    ds->set_lastupdatedms(1704067200000);
    ds->set_jsondata(
        Sprintf(R"({"authType":"keys","region":"us-east-1","endpoint":"%s",)"
                R"("clusterIdentifier":"vantrel-demo","database":"dev","dbUser":"awsuser"})",
                endpoint_));
    (*ds->mutable_decryptedsecurejsondata())["accessKey"] = access_key_;
    (*ds->mutable_decryptedsecurejsondata())["secretKey"] = secret_key_;
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(Sprintf(R"json({"rawSql":"SELECT %d AS n FROM pg_sleep(%g)","format":"table"})json",
                        n, sleep_s));
    q->set_maxdatapoints(100);
    q->set_intervalms(1000);
    return req;
  }

  // Runs query `n`; empty when it was answered with its one row, else what
  // went wrong.
  std::string Answer(pluginv2::Data::Stub& stub, int n, double sleep_s) const {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse resp;
    grpc::Status s = stub.QueryData(&ctx, Query(n, sleep_s), &resp);
    if (!s.ok()) return Sprintf("query %d: call failed: %s", n, s.error_message());
    auto it = resp.responses().find("A");
    if (it == resp.responses().end()) return Sprintf("query %d: no answer for A", n);
    const pluginv2::DataResponse& r = it->second;
    if (!r.error().empty()) return Sprintf("query %d: %s", n, r.error());
    if (r.frames_size() != 1) return Sprintf("query %d: %d frames", n, r.frames_size());
    Result<data::IpcTable> table = data::ReadIpcFile(r.frames(0));
    if (!table.ok()) return Sprintf("query %d: %s", n, table.error().Message());
    if (table->columns.size() != 1 || table->columns[0].values.size() != 1 ||
        table->columns[0].values[0] != std::to_string(n)) {
      return Sprintf("query %d: unexpected frame", n);
    }
    return "";
  }

  static std::string endpoint_, access_key_, secret_key_, env_;
};

std::string PluginProcessTest::endpoint_, PluginProcessTest::access_key_,
    PluginProcessTest::secret_key_, PluginProcessTest::env_;

TEST_F(PluginProcessTest, InterruptsAreIgnoredWhileServingAndShutdownExitsZero) {
  auto started = PluginProcess::Start(VT_PLUGIN_BIN, /*tls=*/false);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  PluginProcess& plugin = **started;
  std::mutex log_mu;
  std::string log;
  plugin.StreamStdio([&](std::string_view chunk) {
    std::lock_guard<std::mutex> l(log_mu);
    log.append(chunk);
  });
  const pid_t pid = plugin.pid();

  // Every thread running after the handshake (the memory keeper, gRPC's,
  // the stdio forwarders, the interrupt ignorer, ...).
  EXPECT_EQ(Joined(ThreadsTakingSigint(pid)), "");

  Interrupter interrupts(pid);
  constexpr int kClients = 8, kQueriesEach = 5;
  std::mutex failures_mu;
  std::vector<std::string> failures;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = pluginv2::Data::NewStub(plugin.NewChannel());
      for (int i = 0; i < kQueriesEach; ++i) {
        std::string failure = Answer(*stub, c * 100 + i, 0.1);
        if (failure.empty()) {
          ++answered;
          continue;
        }
        std::lock_guard<std::mutex> l(failures_mu);
        failures.push_back(failure);
      }
    });
  }
  // The threads that serve the queries, too.
  std::this_thread::sleep_for(150ms);
  const std::string open_while_serving = Joined(ThreadsTakingSigint(pid));
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(open_while_serving, "");
  EXPECT_EQ(Joined(failures), "");
  EXPECT_EQ(answered.load(), kClients * kQueriesEach);
  if (Ended(pid)) {
    interrupts.Stop();
    plugin.WaitExit();
    FAIL() << "the plugin ended while serving, after " << interrupts.sent()
           << " interrupts: " << Ending(plugin.wait_status());
  }
  {
    std::lock_guard<std::mutex> l(log_mu);
    EXPECT_NE(log.find(R"("@message":"plugin received interrupt signal, ignoring")"),
              std::string::npos);
    EXPECT_NE(log.find(R"("count":)"), std::string::npos);
  }

  // Shutdown while statements still run (their handlers are cancelled,
  // the deadline timer and the call watcher are alive) and interrupts keep
  // coming until the process has ended.
  std::vector<std::thread> slow;
  for (int c = 0; c < 4; ++c) {
    slow.emplace_back([&, c] {
      auto stub = pluginv2::Data::NewStub(plugin.NewChannel());
      (void)Answer(*stub, 1000 + c, 30);
    });
  }
  std::this_thread::sleep_for(500ms);
  const int sent_before_shutdown = interrupts.sent();
  plugin.RequestShutdown();
  interrupts.AwaitEnd(10s);
  const int status = plugin.WaitExit();
  for (std::thread& t : slow) t.join();
  EXPECT_EQ(status, 0) << Ending(plugin.wait_status());
  EXPECT_GT(sent_before_shutdown, 100);
  if (HasFailure()) {
    std::lock_guard<std::mutex> l(log_mu);
    std::fprintf(stderr, "the plugin's log (end):\n%s\n",
                 log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
  }
}

TEST_F(PluginProcessTest, StandaloneServerStopsOnInterrupt) {
  char tmpl[] = "/tmp/vt-process-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // An executable name no process has: the server's search for other
  // copies to kill finds none (the real name would hit other plugins
  // running on this machine).
  std::ofstream(dir / "plugin.json")
      << R"({"id":"vantrel-redshift-datasource","executable":"vt-process-test-none"})";

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(dir.c_str()) != 0) _exit(126);
    unsetenv("VT_PLUGIN_GRPC_ADDRESS_VANTREL_REDSHIFT_DATASOURCE");
    std::freopen((dir / "out.log").c_str(), "w", stdout);
    std::freopen((dir / "err.log").c_str(), "w", stderr);
    execl(VT_PLUGIN_BIN, VT_PLUGIN_BIN, "-standalone", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string address;
  for (int i = 0; i < 300 && address.empty() && !Ended(pid); ++i) {
    std::this_thread::sleep_for(100ms);
    address = ReadFile(dir / "standalone.txt");
  }
  ASSERT_FALSE(address.empty()) << "no standalone.txt: " << ReadFile(dir / "err.log");
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s)) << address;

  kill(pid, SIGINT);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the standalone server did not stop on SIGINT";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Ending(status);
  EXPECT_FALSE(fs::exists(dir / "standalone.txt"));
  EXPECT_FALSE(fs::exists(dir / "pid.txt"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vt
