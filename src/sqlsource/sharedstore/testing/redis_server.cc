#include "sqlsource/sharedstore/testing/redis_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/format.h"
#include "sqlsource/sharedstore/redis_client.h"

extern char** environ;

namespace vt::sqlsource::sharedstore::testing {

RedisServer::RedisServer(std::vector<std::string> extra) : extra_(std::move(extra)) {
  // Clients write to sockets the server may have closed.
  ::signal(SIGPIPE, SIG_IGN);
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  socket_ = dir_ + "/redis.sock";
}

RedisServer::~RedisServer() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Error RedisServer::Start() {
  if (dir_.empty()) return Error::New("cannot make a folder for redis-server");
  if (pid_ > 0) return nullptr;
  const char* bin = "/usr/bin/redis-server";
  if (::access(bin, X_OK) != 0) {
    return Error::New("redis-server is not installed (scripts/setup.sh installs it)");
  }
  std::vector<std::string> args = {bin,
                                   "--port",
                                   "0",
                                   "--unixsocket",
                                   socket_,
                                   "--unixsocketperm",
                                   "700",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   "no",
                                   "--dir",
                                   dir_,
                                   "--logfile",
                                   dir_ + "/redis.log"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, bin, nullptr, nullptr, argv.data(), environ); rc != 0) {
    return Errorf("cannot start redis-server: %d", rc);
  }
  pid_ = pid;
  StoreURL url;
  url.unix_socket = true;
  url.path = socket_;
  RedisClient client(
      url, RedisClient::Options{std::chrono::milliseconds(200), std::chrono::milliseconds(500), 1});
  for (int i = 0; i < 500; ++i) {
    auto r = client.Command({"PING"});
    // Any reply, an error reply (NOAUTH) included, means it is up.
    if (r.ok() || r.error().Message().rfind("redis: ", 0) != 0) return nullptr;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Errorf("redis-server exited at start (see %s/redis.log)", dir_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
  return Error::New("redis-server did not answer within 5 s");
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
}

void RedisServer::Pause() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace vt::sqlsource::sharedstore::testing
