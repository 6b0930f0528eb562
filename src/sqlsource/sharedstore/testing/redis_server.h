// A private redis-server for tests: started on a unix socket in a fresh
// temporary folder (never a shared default port), with persistence off,
// and stopped (killed) when the object goes. Stop/Start keep the same
// socket path, so clients see a restart; Pause/Resume stop and continue
// the process (a server that no longer answers).
#ifndef VT_SQLSOURCE_SHAREDSTORE_TESTING_REDIS_SERVER_H_
#define VT_SQLSOURCE_SHAREDSTORE_TESTING_REDIS_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace vt::sqlsource::sharedstore::testing {

class RedisServer {
 public:
  // `extra` are further redis-server arguments ("--maxmemory", "1mb", ...).
  explicit RedisServer(std::vector<std::string> extra = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server and waits until it answers; an error says why not.
  Error Start();
  void Stop();
  void Pause();
  void Resume();

  const std::string& socket() const { return socket_; }
  // "unix://<socket>".
  std::string URL() const { return "unix://" + socket_; }

 private:
  std::string dir_;
  std::string socket_;
  std::vector<std::string> extra_;
  pid_t pid_ = -1;
};

}  // namespace vt::sqlsource::sharedstore::testing

#endif  // VT_SQLSOURCE_SHAREDSTORE_TESTING_REDIS_SERVER_H_
