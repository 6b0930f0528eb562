// LruCache: a map of bounded size that forgets its least recently used
// entry first. The client caches of the AWS data sources use it so that
// what they keep grows with the connections in use, not with every
// connection argument ever seen.
//
// Thread-safety: none; callers guard it with their own lock.
#ifndef VT_AWSSUPPORT_SQLAPI_LRU_CACHE_H_
#define VT_AWSSUPPORT_SQLAPI_LRU_CACHE_H_

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <utility>

#include "core/panic.h"

namespace vt::sqlapi {

template <class K, class V>
class LruCache {
 public:
  // REQUIRES: capacity > 0.
  explicit LruCache(size_t capacity) : capacity_(capacity) {
    Check(capacity_ > 0, "LruCache: zero capacity");
  }

  // The value under `key`, now the most recently used; nullptr when absent.
  // The pointer stays valid until the next Put or Erase.
  V* Get(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
  }

  // Stores `value` under `key` (replacing an earlier value) as the most
  // recently used entry; beyond the capacity, the least recently used
  // entry is dropped.
  void Put(const K& key, V value) {
    if (V* old = Get(key)) {
      *old = std::move(value);
      return;
    }
    entries_.emplace_front(key, std::move(value));
    index_.emplace(key, entries_.begin());
    if (entries_.size() > capacity_) {
      index_.erase(entries_.back().first);
      entries_.pop_back();
    }
  }

  void Erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    entries_.erase(it->second);
    index_.erase(it);
  }

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  using Entries = std::list<std::pair<K, V>>;
  size_t capacity_;
  Entries entries_;  // most recently used first
  std::map<K, typename Entries::iterator, std::less<>> index_;
};

}  // namespace vt::sqlapi

#endif  // VT_AWSSUPPORT_SQLAPI_LRU_CACHE_H_
