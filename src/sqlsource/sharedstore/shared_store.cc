/*
 * Shares answers and statement leases between processes through Redis. Every operation of the
 * store passes through Run, which asks Admit for leave, makes the round trip without holding mu_,
 * and hands the outcome to Record; those two keep the breaker state that mu_ guards. A runner gets
 * the lease from Join, keeps it with Renew, and ends with Publish or Release. A waiter calls Join
 * again until it gets the answer or the lease, or gives up with Leave. What must happen as one
 * step is a Lua script, which Redis runs without interleaving other commands.
 */
#include "sqlsource/sharedstore/shared_store.h"

#include <map>
#include <set>

#include "core/crypto.h"
#include "core/format.h"
#include "sdk/log/log.h"
#include "sdk/metrics/registry.h"

namespace vt::sqlsource::sharedstore {

// A single shared value, so a caller can compare an error with it to tell a skipped operation from
// a failed round trip.
const Error ErrStoreSkipped = Error::New("shared result store skipped after repeated failures");

namespace {

// Redis's own clock in milliseconds, so that every process measures the
// waiters' interest against one clock.
constexpr std::string_view kNow =
    "local t = redis.call('TIME') "
    "local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) ";

// KEYS: answer, lease, want. ARGV: token, lease ms, check answer (1/0),
// want ms.
const std::string kJoin = std::string(
                              "if ARGV[3] == '1' then "
                              "  local a = redis.call('GET', KEYS[1]) "
                              "  if a then return {1, a} end "
                              "end "
                              "if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[2]) then "
                              "  redis.call('ZREM', KEYS[3], ARGV[1]) "
                              "  redis.call('DEL', KEYS[1]) "
                              "  return {2} "
                              "end ") +
                          std::string(kNow) +
                          "redis.call('ZADD', KEYS[3], now + tonumber(ARGV[4]), ARGV[1]) "
                          "redis.call('PEXPIRE', KEYS[3], tonumber(ARGV[4]) * 2) "
                          "return {0}";

// KEYS: lease, want. ARGV: token, lease ms.
const std::string kRenew = std::string(
                               "local r = 0 "
                               "if redis.call('GET', KEYS[1]) == ARGV[1] then "
                               "  redis.call('PEXPIRE', KEYS[1], ARGV[2]) "
                               "  r = 1 "
                               "end ") +
                           std::string(kNow) +
                           "redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', now) "
                           "return {r, redis.call('ZCARD', KEYS[2])}";

// KEYS: answer, lease. ARGV: answer, ttl ms, token.
const std::string kPublish =
    "redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) "
    "if redis.call('GET', KEYS[2]) == ARGV[3] then redis.call('DEL', KEYS[2]) end "
    "return 1";

// KEYS: lease. ARGV: token.
const std::string kRelease =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end "
    "return 0";

// The static reference registers the counter on the first call and just once, even when several
// threads arrive together; the other counters here work the same way.
metrics::CounterVec& Lookups() {
  static metrics::CounterVec& c = metrics::Registry::Default().NewCounterVec(
      "plugins_sql_shared_store_requests_total",
      "Look-ups of answers in the shared result store, by outcome (hit, miss)", {"result"});
  return c;
}

metrics::Counter& Errors() {
  static metrics::Counter& c = metrics::Registry::Default().NewCounter(
      "plugins_sql_shared_store_errors_total",
      "Shared result store operations that failed or were skipped (the query ran as if no store "
      "were configured)");
  return c;
}

metrics::Counter& LeaseWaits() {
  static metrics::Counter& c = metrics::Registry::Default().NewCounter(
      "plugins_sql_shared_store_lease_waits_total",
      "Queries that waited for the answer of a statement another process runs");
  return c;
}

metrics::Counter& Takeovers() {
  static metrics::Counter& c = metrics::Registry::Default().NewCounter(
      "plugins_sql_shared_store_takeovers_total",
      "Statements taken over after their runner's lease lapsed without an answer");
  return c;
}

// Redis takes arguments as text, so durations travel as whole decimal milliseconds: 2 s becomes
// "2000".
std::string Ms(std::chrono::milliseconds d) { return std::to_string(d.count()); }

}  // namespace

// Get does not count hits and misses itself; a caller that wants a look-up counted reports it
// here.
void CountLookup(bool hit) { Lookups().WithLabelValues({hit ? "hit" : "miss"}).Inc(); }
void CountError() { Errors().Inc(); }
void CountLeaseWait() { LeaseWaits().Inc(); }
void CountTakeover() { Takeovers().Inc(); }

// The url is copied into client_, not moved, because address_ is initialised later and still reads
// it.
SharedStore::SharedStore(StoreURL url, Options options)
    : client_(url, options.client), options_(options), address_(url.Redacted()) {}

// Look-up, parsing and insertion happen under one lock, so two threads that ask for the same text
// at once get the same store.
std::shared_ptr<SharedStore> SharedStore::ForConfig(std::string_view text) {
  if (text.empty()) return nullptr;
  static Mutex mu;
  // Allocated and not freed, so both containers stay usable while other static objects are
  // destroyed at exit.
  static auto* stores = new std::map<std::string, std::shared_ptr<SharedStore>, std::less<>>();
  static auto* reported = new std::set<std::string, std::less<>>();
  // Keyed by a digest: the map holds no password in the clear.
  const std::string digest = Sha256Hex(text);
  MutexLock l(mu);
  if (auto it = stores->find(digest); it != stores->end()) return it->second;
  auto url = ParseStoreURL(text);
  if (!url.ok()) {
    // insert reports true only for a digest not seen before, which limits the log to one line per
    // text. The failure is not kept in stores, so a later call parses the text again and returns
    // null again.
    if (reported->insert(digest).second) {
      log::Default().Error(
          Sprintf("%s; queries run without the shared result store", url.error().Message()));
    }
    return nullptr;
  }
  auto store = std::make_shared<SharedStore>(std::move(*url), Options{});
  (*stores)[digest] = store;
  return store;
}

// Only looks, and claims no probe: once retry_at_ has passed it returns true even while another
// thread's probe is out and Admit would still refuse.
bool SharedStore::Available() {
  MutexLock l(mu_);
  return state_ != State::kDown || Clock::now() >= retry_at_;
}

// Each true returned here must be followed by a Record, which clears probing_; otherwise no
// further probe could go out while the store is down.
bool SharedStore::Admit() {
  MutexLock l(mu_);
  if (state_ != State::kDown) return true;
  // After the wait just one operation goes out as the probe; the others keep being skipped until
  // its outcome is recorded.
  if (Clock::now() < retry_at_ || probing_) return false;
  probing_ = true;
  return true;
}

// Decides the state change under the lock but logs after letting it go, so a slow log sink does
// not hold up other operations at mu_.
void SharedStore::Record(const Error& err) {
  enum class Change { kNone, kUp, kBackUp, kDown };
  Change change = Change::kNone;
  {
    MutexLock l(mu_);
    probing_ = false;
    if (!err) {
      // Only failures in a row count: with a limit of 3, two failures, a success and one more
      // failure leave the count at 1.
      failures_ = 0;
      if (state_ != State::kUp) change = state_ == State::kDown ? Change::kBackUp : Change::kUp;
      state_ = State::kUp;
    } else if (state_ == State::kDown) {
      // A failed probe: skip for another period, no new state.
      retry_at_ = Clock::now() + options_.open_for;
    } else if (++failures_ >= options_.failures_to_open) {
      state_ = State::kDown;
      retry_at_ = Clock::now() + options_.open_for;
      change = Change::kDown;
    }
  }
  const log::Logger logger = log::Default();
  switch (change) {
    case Change::kUp:
      logger.Info("Shared result store reached", {"store", address_});
      break;
    case Change::kBackUp:
      logger.Info("Shared result store available again", {"store", address_});
      break;
    case Change::kDown:
      logger.Warn(Sprintf("Shared result store unavailable: queries run without it, trying again "
                          "every %s",
                          FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              options_.open_for))),
                  {"store", address_, "error", err.Message()});
      break;
    case Change::kNone:
      break;
  }
}

// A skipped operation counts as an error in the metrics but is not passed to Record, so skipping
// neither adds failures nor postpones the next probe.
Result<Reply> SharedStore::Run(const std::vector<std::string_view>& argv) {
  if (!Admit()) {
    CountError();
    return ErrStoreSkipped;
  }
  Result<Reply> r = client_.Command(argv);
  Record(r.ok() ? nullptr : r.error());
  if (!r.ok()) CountError();
  return r;
}

Result<std::optional<std::string>> SharedStore::Get(const std::string& key) {
  VT_ASSIGN_OR_RETURN(Reply r, Run({"GET", key}));
  // A missing key is a successful result holding an empty optional, not an error.
  if (r.type == Reply::Type::kNil) return std::optional<std::string>();
  // Run has already recorded this round trip as a success, so an odd reply type fails the call
  // without moving the breaker.
  if (r.type != Reply::Type::kString) return Error::New("redis: unexpected reply to GET");
  return std::optional<std::string>(std::move(r.str));
}

// The ttl must be at least 1 ms, as Redis refuses a PX of zero or less.
Error SharedStore::Set(const std::string& key, std::string_view value,
                       std::chrono::milliseconds ttl) {
  const std::string ms = Ms(ttl);
  auto r = Run({"SET", key, value, "PX", ms});
  return r.ok() ? nullptr : r.error();
}

// The winner's script branch removes its token from the waiters, so it does not count itself, and
// deletes the previous run's answer. The NX test ignores who holds the lease, so even the holder
// gets kWait if it joins again. A waiter's score is its expiry: with want at 2000, joining at
// 10000 stores 12000, and joining again moves that forward without a second entry.
Result<SharedStore::Step> SharedStore::Join(const StoreKeys& keys, const std::string& token,
                                            bool check_answer) {
  const std::string lease = Ms(options_.lease), want = Ms(options_.want);
  // The "3" tells EVAL how many of the following arguments are KEYS; the rest become ARGV, in the
  // order the script numbers them.
  VT_ASSIGN_OR_RETURN(Reply r, Run({"EVAL", kJoin, "3", keys.answer, keys.lease, keys.want, token,
                                    lease, check_answer ? "1" : "0", want}));
  if (r.type != Reply::Type::kArray || r.elements.empty() ||
      r.elements[0].type != Reply::Type::kInteger) {
    return Error::New("redis: unexpected reply to the join script");
  }
  Step step;
  switch (r.elements[0].integer) {
    case 1:
      if (r.elements.size() != 2 || r.elements[1].type != Reply::Type::kString) {
        return Error::New("redis: unexpected reply to the join script");
      }
      step.kind = Step::Kind::kAnswer;
      // May be empty: in Lua an empty string is true, and only a missing key, which GET yields as
      // false, falls through to the lease.
      step.answer = std::move(r.elements[1].str);
      break;
    case 2:
      step.kind = Step::Kind::kLeader;
      break;
    default:
      step.kind = Step::Kind::kWait;
  }
  return step;
}

// Waiters whose score has passed are removed before counting, so one that vanished without Leave
// stops counting after Options::want. The count is returned even when the lease is lost.
Result<SharedStore::Renewal> SharedStore::Renew(const StoreKeys& keys, const std::string& token) {
  const std::string lease = Ms(options_.lease);
  VT_ASSIGN_OR_RETURN(Reply r, Run({"EVAL", kRenew, "2", keys.lease, keys.want, token, lease}));
  if (r.type != Reply::Type::kArray || r.elements.size() != 2 ||
      r.elements[0].type != Reply::Type::kInteger || r.elements[1].type != Reply::Type::kInteger) {
    return Error::New("redis: unexpected reply to the renewal script");
  }
  return Renewal{r.elements[0].integer == 1, r.elements[1].integer};
}

// Storing the answer and dropping the lease in one script leaves no moment when a joiner finds
// neither and starts the statement again. The answer is stored whoever holds the lease; the lease
// is deleted only if it is still the token's.
Error SharedStore::Publish(const StoreKeys& keys, const std::string& token, std::string_view answer,
                           std::chrono::milliseconds ttl) {
  const std::string ms = Ms(ttl);
  auto r = Run({"EVAL", kPublish, "2", keys.answer, keys.lease, answer, ms, token});
  return r.ok() ? nullptr : r.error();
}

// Returns null also when the token no longer holds the lease, since the script's 0 or 1 is not
// looked at.
Error SharedStore::Release(const StoreKeys& keys, const std::string& token) {
  auto r = Run({"EVAL", kRelease, "1", keys.lease, token});
  return r.ok() ? nullptr : r.error();
}

// Removing a token that is not among the waiters is no error, so calling this twice is harmless.
Error SharedStore::Leave(const StoreKeys& keys, const std::string& token) {
  auto r = Run({"ZREM", keys.want, token});
  return r.ok() ? nullptr : r.error();
}

}  // namespace vt::sqlsource::sharedstore
