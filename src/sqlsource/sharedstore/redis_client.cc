/*
 * Sends commands to Redis over pooled blocking connections. A command takes a connection out of
 * the idle list, or opens and prepares one, and has it to itself until it is put back or freed.
 * The mutex guards just the idle list and is not held during network traffic, so a slow server
 * does not block other threads at the lock. What decides a connection's fate is whether the
 * transport broke, not whether the command succeeded.
 */
#include "sqlsource/sharedstore/redis_client.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>

#include "core/format.h"

namespace vt::sqlsource::sharedstore {
namespace {

// 1500 ms becomes 1 s and 500000 us; the remainder keeps tv_usec below one million.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r != nullptr) freeReplyObject(r);
  }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Copies nested arrays recursively, so the result outlives the hiredis reply. Strings are taken by
// length and may hold zero bytes. Reply types without a case here, nil among them, become kNil.
Reply Copy(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(Copy(*r.element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
  }
  return out;
}

std::string TransportText(const redisContext* c) {
  if (c == nullptr) return "redis: cannot allocate a connection";
  if (c->errstr[0] != '\0') return Sprintf("redis: %s", c->errstr);
  return "redis: connection failed";
}

// One command on `c`; a null reply means the connection is broken.
Result<Reply> Run(redisContext* c, const std::vector<std::string_view>& argv, bool* broken) {
  // The arguments are views without a terminating zero, so their lengths travel beside the
  // pointers. The viewed bytes must stay alive until the call returns.
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (std::string_view a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
  if (!reply) {
    *broken = true;
    return Error::New(TransportText(c));
  }
  // The server refused the command but the connection is still in step, so broken stays false and
  // the caller can pool it.
  if (reply->type == REDIS_REPLY_ERROR) {
    return Error::New(std::string(reply->str, reply->len));
  }
  return Copy(*reply);
}

}  // namespace

RedisClient::RedisClient(StoreURL url, Options options) : url_(std::move(url)), options_(options) {}

RedisClient::~RedisClient() {
  MutexLock l(mu_);
  for (redisContext* c : idle_) redisFree(c);
  idle_.clear();
}

Result<redisContext*> RedisClient::Connect() {
  const timeval connect = ToTimeval(options_.connect_timeout);
  redisContext* c = url_.unix_socket
                        ? redisConnectUnixWithTimeout(url_.path.c_str(), connect)
                        : redisConnectWithTimeout(url_.host.c_str(), url_.port, connect);
  // hiredis can return a context that carries an error; it still has to be freed, and its text
  // copied out before that.
  if (c == nullptr || c->err != 0) {
    std::string why = TransportText(c);
    if (c != nullptr) redisFree(c);
    return Error::New(why);
  }
  // Bounds each later read and write, those of AUTH and SELECT below included.
  if (redisSetTimeout(c, ToTimeval(options_.io_timeout)) != REDIS_OK) {
    std::string why = TransportText(c);
    redisFree(c);
    return Error::New(why);
  }
  bool broken = false;
  if (!url_.password.empty()) {
    std::vector<std::string_view> auth = {"AUTH"};
    if (!url_.user.empty()) auth.push_back(url_.user);
    auth.push_back(url_.password);
    auto r = Run(c, auth, &broken);
    if (!r.ok()) {
      redisFree(c);
      return Errorf("redis: AUTH: %s", r.error().Message());
    }
  }
  // A new connection starts in database 0. The choice belongs to the connection, so it is made
  // here, once, before the connection can enter the pool.
  if (url_.db != 0) {
    const std::string db = std::to_string(url_.db);
    auto r = Run(c, {"SELECT", db}, &broken);
    if (!r.ok()) {
      redisFree(c);
      return Errorf("redis: SELECT: %s", r.error().Message());
    }
  }
  return c;
}

// Takes ownership of c: it is either pooled or, when the pool is full, closed after the lock is
// dropped.
void RedisClient::Put(redisContext* c) {
  {
    MutexLock l(mu_);
    if (idle_.size() < options_.max_idle) {
      idle_.push_back(c);
      return;
    }
  }
  redisFree(c);
}

Result<Reply> RedisClient::Command(const std::vector<std::string_view>& argv) {
  redisContext* c = nullptr;
  {
    MutexLock l(mu_);
    if (!idle_.empty()) {
      c = idle_.back();
      idle_.pop_back();
    }
  }
  const bool reused = c != nullptr;
  if (c == nullptr) {
    VT_ASSIGN_OR_RETURN(c, Connect());
  }
  bool broken = false;
  Result<Reply> r = Run(c, argv, &broken);
  if (!broken) {
    Put(c);
    return r;
  }
  // An idle connection the server closed meanwhile (a restart, an idle
  // timeout) fails at once with EOF or a reset; that says nothing about the
  // server now, so such a command is tried once more on a new connection.
  // A timeout is not retried: it would double the wait.
  const bool closed_meanwhile = c->err == REDIS_ERR_EOF ||
                                (c->err == REDIS_ERR_IO && (errno == EPIPE || errno == ECONNRESET));
  // The test above has to come before this call, which destroys c and may change errno.
  redisFree(c);
  if (!reused || !closed_meanwhile) return r;
  // Opens a new connection instead of taking another idle one, which may have been closed by the
  // same restart. There is no third attempt.
  VT_ASSIGN_OR_RETURN(c, Connect());
  broken = false;
  r = Run(c, argv, &broken);
  if (broken) {
    redisFree(c);
  } else {
    Put(c);
  }
  return r;
}

}  // namespace vt::sqlsource::sharedstore
