// SharedStore: the Redis that several plugin processes (one per host
// replica) share for answers and for the leases of statements in flight.
//
// Every operation is one round trip bounded by the client's short
// timeouts. A breaker keeps a failing server from slowing queries down:
// after kFailuresToOpen failures in a row the store is skipped (operations
// fail at once with ErrStoreSkipped) for Options::open_for; then one
// operation probes it, and a success closes the breaker again. Each change
// of the store's state (first reached, unavailable, available again) is
// logged once, with the address but never the password.
//
// Callers treat every error the same way: they go on as if no store were
// configured.
//
// Thread-safety: all methods may be called concurrently.
#ifndef VT_SQLSOURCE_SHAREDSTORE_SHARED_STORE_H_
#define VT_SQLSOURCE_SHAREDSTORE_SHARED_STORE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "sqlsource/sharedstore/answer_codec.h"
#include "sqlsource/sharedstore/redis_client.h"
#include "sqlsource/sharedstore/store_url.h"

namespace vt::sqlsource::sharedstore {

// Returned without a round trip while the breaker is open.
extern const Error ErrStoreSkipped;

class SharedStore {
 public:
  struct Options {
    RedisClient::Options client;
    int failures_to_open = 3;
    Clock::duration open_for = std::chrono::seconds(5);
    // A statement's lease lapses this long after its last renewal.
    std::chrono::milliseconds lease{2000};
    // How often the runner renews its lease (and looks for waiters).
    std::chrono::milliseconds renew_every{500};
    // A waiter's interest lapses this long after it last said so.
    std::chrono::milliseconds want{2000};
    // How long an answer handed to waiters (not cached) is kept.
    std::chrono::milliseconds handover{5000};
    // Answers larger than this are not kept (or handed over).
    size_t max_entry_bytes = size_t{4} << 20;
  };

  SharedStore(StoreURL url, Options options);
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // The process-wide store of the configured address `text` (one per
  // distinct text), or null when `text` is empty or does not parse; a text
  // that does not parse is logged once, as an error, per process.
  static std::shared_ptr<SharedStore> ForConfig(std::string_view text);

  // The answer kept under `key`, if any.
  Result<std::optional<std::string>> Get(const std::string& key);

  // One step of joining a query in flight (a single atomic script):
  //   - when `check_answer` and an answer is kept: kAnswer with its bytes;
  //   - else when nobody holds the lease: it becomes `token`'s (kLeader);
  //   - else kWait, and `token` is recorded among the waiters that want
  //     the answer (for Options::want).
  struct Step {
    enum class Kind { kAnswer, kLeader, kWait };
    Kind kind = Kind::kWait;
    std::string answer;
  };
  Result<Step> Join(const StoreKeys& keys, const std::string& token, bool check_answer);

  // The runner's renewal: extends its lease (renewed is false when it is
  // no longer `token`'s) and counts the waiters still wanting the answer.
  struct Renewal {
    bool renewed = false;
    int64_t wanted = 0;
  };
  Result<Renewal> Renew(const StoreKeys& keys, const std::string& token);
  // Keeps `answer` for `ttl` and gives the lease up, in one step.
  Error Publish(const StoreKeys& keys, const std::string& token, std::string_view answer,
                std::chrono::milliseconds ttl);
  // Gives the lease up without an answer (a waiter takes over).
  Error Release(const StoreKeys& keys, const std::string& token);
  // A waiter that no longer wants the answer.
  Error Leave(const StoreKeys& keys, const std::string& token);
  // Keeps `value` under `key` for `ttl` (tests and tools).
  Error Set(const std::string& key, std::string_view value, std::chrono::milliseconds ttl);

  const Options& options() const { return options_; }
  // "redis://host:port/db" or "unix://path?db=N", without the password.
  const std::string& address() const { return address_; }
  // False while the breaker is open.
  bool Available();

 private:
  enum class State { kUnknown, kUp, kDown };
  Result<Reply> Run(const std::vector<std::string_view>& argv);
  // Whether an operation may go out now (false: skipped).
  bool Admit();
  void Record(const Error& err);

  RedisClient client_;
  const Options options_;
  const std::string address_;
  Mutex mu_;
  State state_ VT_GUARDED_BY(mu_) = State::kUnknown;
  int failures_ VT_GUARDED_BY(mu_) = 0;
  Clock::time_point retry_at_ VT_GUARDED_BY(mu_);
  bool probing_ VT_GUARDED_BY(mu_) = false;
};

// The shared store's counters ("plugins_sql_shared_store_*").
void CountLookup(bool hit);
void CountError();
void CountLeaseWait();
void CountTakeover();

}  // namespace vt::sqlsource::sharedstore

#endif  // VT_SQLSOURCE_SHAREDSTORE_SHARED_STORE_H_
