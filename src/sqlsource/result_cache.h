// ResultCache: successful synchronous answers kept for a data source's
// `resultCacheTTL`, so that a refreshing dashboard does not run the same
// statement again within that time.
//
// One process-wide cache holds the answers of every data source instance
// (callers put the instance's own serial number into the key, so nothing
// crosses instances). All entries together are bounded by bytes (an
// estimate of the frames' column data); the least recently used entries go
// first. An entry larger than a quarter of the bound is not kept. Expired
// entries are dropped when they are met.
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
// The host configuration key that bounds the cache, in bytes.
inline constexpr std::string_view kResultCacheMaxBytesKey = "VT_SQL_RESULT_CACHE_MAX_BYTES";
inline constexpr size_t kDefaultResultCacheMaxBytes = size_t{64} << 20;
// The longest time to live taken from a setting.
inline constexpr std::chrono::hours kMaxResultCacheTTL{24};

// The time to live set in a data source's jsonData (0: off). A value that
// is not a duration text of at most kMaxResultCacheTTL is an error that
// names the setting.
Result<Clock::duration> ResultCacheTTLFromJSONData(std::string_view json_data);

// Estimated bytes of the frames' column data.
size_t FramesBytes(const data::Frames& frames);

class ResultCache {
 public:
  explicit ResultCache(size_t max_bytes = kDefaultResultCacheMaxBytes) : max_bytes_(max_bytes) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  // The process-wide cache.
  static ResultCache& Default();

  // The frames kept under `key`, when present and not expired at `now`.
  std::optional<data::Frames> Get(const std::string& key, Clock::time_point now);
  // Keeps `frames` under `key` until now + ttl (replacing an entry of the
  // same key), evicting the least recently used entries beyond the bound.
  // Returns the number of entries evicted for room.
  size_t Put(const std::string& key, data::Frames frames, Clock::duration ttl,
             Clock::time_point now);
  // A new bound; entries beyond it are evicted at the next Put.
  void SetMaxBytes(size_t max_bytes);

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
  void EraseLocked(List::iterator it) VT_REQUIRES(mu_);

  mutable Mutex mu_;
  size_t max_bytes_ VT_GUARDED_BY(mu_);
  size_t bytes_ VT_GUARDED_BY(mu_) = 0;
  List lru_ VT_GUARDED_BY(mu_);
  std::map<std::string, List::iterator, std::less<>> index_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_RESULT_CACHE_H_
