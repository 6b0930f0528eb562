// ResultCache: successful synchronous answers kept for a data source's
// `resultCacheTTL`, so that a refreshing dashboard does not run the same
// statement again within that time.
//
// One process-wide cache holds the answers of every data source instance
// (callers put the instance's own serial number into the key, so nothing
// crosses instances). All entries together are bounded by bytes (an
// estimate of what the frames hold: column data, names, labels, configs and
// metadata such as the executed SQL text); the least recently used entries
// go first. An entry larger than a quarter of the bound is not kept.
// Expired entries are dropped when they are met.
//
// The process-wide cache's bound is settled once: by the environment
// variable VT_SQL_RESULT_CACHE_MAX_BYTES of the process when it is set,
// else by the first answer stored, from the host configuration of its
// request (64 MiB when that has no such key). Later requests do not change
// it: one cache serves every data source and tenant, and a bound that
// followed each request's configuration would grow and shrink by whoever
// asked last. A new value takes effect when the plugin restarts.
//
// Entries hold the frames as they were answered; `Get` hands back the same
// objects, which callers must treat as read-only (copy before changing).
//
// Thread-safety: all methods may be called concurrently.
#ifndef VT_SQLSOURCE_RESULT_CACHE_H_
#define VT_SQLSOURCE_RESULT_CACHE_H_

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sdk/data/frame.h"

namespace vt::sqlsource {

// The data source setting (jsonData) that turns the cache on: a duration
// text such as "60s", "5m" or "1h30m". Absent, empty or zero means off.
inline constexpr std::string_view kResultCacheTTLSetting = "resultCacheTTL";
// The host configuration key (and process environment variable) that
// bounds the cache, in bytes.
inline constexpr std::string_view kResultCacheMaxBytesKey = "VT_SQL_RESULT_CACHE_MAX_BYTES";
inline constexpr size_t kDefaultResultCacheMaxBytes = size_t{64} << 20;
// The longest time to live taken from a setting.
inline constexpr std::chrono::hours kMaxResultCacheTTL{24};

// The time to live set in a data source's jsonData (0: off). A value that
// is not a duration text of at most kMaxResultCacheTTL is an error that
// names the setting.
Result<Clock::duration> ResultCacheTTLFromJSONData(std::string_view json_data);

// A byte bound written as a decimal number; an error for anything else.
Result<size_t> ResultCacheMaxBytesFromText(std::string_view text);

// Estimated bytes the frames hold: column data, names, labels, configs and
// metadata (a metadata object shared by several frames counts once).
size_t FramesBytes(const data::Frames& frames);

class ResultCache {
 public:
  // A cache bounded by `max_bytes`. With `settled` false the first
  // SettleMaxBytes call sets the bound (`max_bytes` until then).
  explicit ResultCache(size_t max_bytes = kDefaultResultCacheMaxBytes, bool settled = true)
      : max_bytes_(max_bytes), settled_(settled) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The process-wide cache; its bound is settled by the environment
  // variable kResultCacheMaxBytesKey when that is set (an invalid value is
  // logged and left aside).
  static ResultCache& Default();

  // The frames kept under `key`, when present and not expired at `now`.
  std::optional<data::Frames> Get(const std::string& key, Clock::time_point now);
  // Keeps `frames` under `key` until now + ttl (replacing an entry of the
  // same key), evicting the least recently used entries beyond the bound.
  // Returns the number of entries evicted for room.
  size_t Put(const std::string& key, data::Frames frames, Clock::duration ttl,
             Clock::time_point now);
  // Sets the bound to `max_bytes` unless it is settled already, and
  // settles it. Returns the bound in force. Entries beyond it are evicted at
  // the next Put.
  size_t SettleMaxBytes(size_t max_bytes);
  // A new bound, settled; entries beyond it are evicted at the next Put.
  void SetMaxBytes(size_t max_bytes);

  // Whether the bound is settled.
  bool Settled() const;
  size_t MaxBytes() const;
  size_t Bytes() const;
  size_t Len() const;

 private:
  struct Entry {
    std::string key;
    data::Frames frames;
    size_t bytes = 0;
    Clock::time_point expires;
  };
  using List = std::list<Entry>;  // most recently used first
  // Moves the entry to `out`, to be destroyed once the lock is released
  // (the last reference to a large answer frees it there).
  void EraseLocked(List::iterator it, List& out) VT_REQUIRES(mu_);

  mutable Mutex mu_;
  size_t max_bytes_ VT_GUARDED_BY(mu_);
  bool settled_ VT_GUARDED_BY(mu_);
  size_t bytes_ VT_GUARDED_BY(mu_) = 0;
  List lru_ VT_GUARDED_BY(mu_);
  std::map<std::string, List::iterator, std::less<>> index_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_RESULT_CACHE_H_
