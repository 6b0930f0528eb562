// RedisClient: blocking commands to one Redis server over a small pool of
// hiredis connections, each bounded by short timeouts.
//
// A command takes an idle connection (or opens one: connect, AUTH, SELECT,
// within the connect timeout), sends its arguments and reads the reply
// within the I/O timeout (per read and write on the socket). A connection
// that fails in any way (refused, reset, timed out, dropped in the middle
// of a reply) is closed and never reused; the next command opens a new
// one, so a restarted server is picked up again without further ado.
//
// Error texts come from the server or from hiredis and never hold the
// password.
//
// REQUIRES: SIGPIPE is ignored in the process (the plugin's serving sets
// this up): writing to a socket the server has closed must fail, not kill.
//
// Thread-safety: Command may be called concurrently from any number of
// threads; each call has a connection to itself.
#ifndef VT_SQLSOURCE_SHAREDSTORE_REDIS_CLIENT_H_
#define VT_SQLSOURCE_SHAREDSTORE_REDIS_CLIENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "sqlsource/sharedstore/store_url.h"

struct redisContext;

namespace vt::sqlsource::sharedstore {

// A copy of one reply. Error replies are returned as errors, not replies.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray
};

class RedisClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{50};
    std::chrono::milliseconds io_timeout{50};
    size_t max_idle = 8;
  };

  RedisClient(StoreURL url, Options options);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command. Fails with "redis: <reason>" on a transport failure
  // and with the server's text for an error reply.
  Result<Reply> Command(const std::vector<std::string_view>& argv);

  const StoreURL& url() const { return url_; }

 private:
  Result<redisContext*> Connect();
  void Put(redisContext* c);

  const StoreURL url_;
  const Options options_;
  Mutex mu_;
  std::vector<redisContext*> idle_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::sqlsource::sharedstore

#endif  // VT_SQLSOURCE_SHAREDSTORE_REDIS_CLIENT_H_
