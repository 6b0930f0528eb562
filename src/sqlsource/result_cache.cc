/*
 * Keeps query answers in memory for a limited time and within a byte bound. A list ordered by last
 * use owns the entries, an index maps each key to its list position, and a running total tracks
 * their estimated size; one mutex guards all three. Put estimates the size of an answer, makes
 * room and inserts it at the front, while Get moves a hit to the front. The time to live comes
 * from the data source's JSON settings.
 */
#include "sqlsource/result_cache.h"

#include "core/duration.h"
#include "core/format.h"
#include "core/json.h"
#include "sdk/data/vector.h"

namespace vt::sqlsource {
namespace {

// Strings vary in length, so they are measured one by one. The nullable form adds one byte per
// value for validity, and any other vector type counts as 0.
template <class E>
size_t StringBytes(const data::Vector* v) {
  size_t n = 0;
  if (auto* p = dynamic_cast<const data::PlainVector<E>*>(v)) {
    for (const auto& s : p->values()) n += sizeof(s) + s.size();
  } else if (auto* q = dynamic_cast<const data::NullableVector<E>*>(v)) {
    for (const auto& s : q->values()) n += sizeof(s) + 1 + s.size();
  }
  return n;
}

}  // namespace

Result<Clock::duration> ResultCacheTTLFromJSONData(std::string_view json_data) {
  if (json_data.size() <= 1) return Clock::duration::zero();
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(json_data));
  JsonValue v = doc.root().Get(kResultCacheTTLSetting);
  if (!v.valid() || v.IsNull()) return Clock::duration::zero();
  if (!v.IsString()) {
    return Errorf("%s must be a duration text such as \"60s\" or \"5m\", not a %s",
                  kResultCacheTTLSetting, v.TypeName());
  }
  const std::string text = v.StringOr();
  // The bare "0" is accepted here, before the duration parser sees it.
  if (text.empty() || text == "0") return Clock::duration::zero();
  Result<std::chrono::nanoseconds> ttl =
      ParseDuration(text, {.allow_sign = false, .allow_micro_sign = false});
  if (!ttl.ok() || *ttl > kMaxResultCacheTTL) {
    return Errorf("%s must be a duration of at most 24h such as \"60s\" or \"5m\": %q",
                  kResultCacheTTLSetting, text);
  }
  return std::chrono::duration_cast<Clock::duration>(*ttl);
}

// An estimate of memory use, not an exact figure: 10 rows of int64 count as 170 bytes plus the
// frame, field and name sizes.
size_t FramesBytes(const data::Frames& frames) {
  size_t total = 0;
  for (const auto& f : frames) {
    if (!f) continue;
    total += sizeof(data::Frame) + f->name.size();
    for (const auto& field : f->fields) {
      if (!field) continue;
      const data::Vector* v = field->vector();
      total += sizeof(data::Field) + field->name.size();
      if (v == nullptr) continue;
      switch (field->Type()) {
        case data::FieldType::kString:
        case data::FieldType::kNullableString:
          total += StringBytes<std::string>(v);
          break;
        case data::FieldType::kJSON:
        case data::FieldType::kNullableJSON:
          // Raw JSON values: count them as strings of their text.
          total += v->Len() * 32;
          break;
        default:
          // At most 16 bytes of value and one of validity per row.
          total += v->Len() * 17;
      }
    }
  }
  return total;
}

ResultCache& ResultCache::Default() {
  static ResultCache* c = new ResultCache();  // lives past exit
  return *c;
}

// The caller must hold mu_. The list node goes last because the size and the key are read from it.
void ResultCache::EraseLocked(List::iterator it) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  lru_.erase(it);
}

std::optional<data::Frames> ResultCache::Get(const std::string& key, Clock::time_point now) {
  MutexLock l(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // An entry is already expired at the exact moment its time ends.
  if (now >= it->second->expires) {
    EraseLocked(it->second);
    return std::nullopt;
  }
  // Splicing moves the node without invalidating iterators, so the index needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->frames;
}

size_t ResultCache::Put(const std::string& key, data::Frames frames, Clock::duration ttl,
                        Clock::time_point now) {
  const size_t bytes = FramesBytes(frames) + key.size();
  MutexLock l(mu_);
  // The old answer goes first, so its bytes are not counted twice and it does not survive when the
  // new one is too large to keep.
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it->second);
  const bool keep = bytes <= max_bytes_ / 4;
  // An answer that is not kept needs no room, but the total may still exceed a bound lowered since
  // the last store. With a bound of 1000, 250 bytes are kept and 251 are not.
  const size_t room = keep ? bytes : 0;
  size_t evicted = 0;
  if (bytes_ + room > max_bytes_) {
    // Expired entries first, then the least recently used.
    for (auto it = lru_.begin(); it != lru_.end();) {
      // Taken before the erase, which invalidates `it`.
      auto next = std::next(it);
      if (now >= it->expires) EraseLocked(it);
      it = next;
    }
    // Only entries removed here count as evicted; expired ones do not. The loop ends at the latest
    // with an empty list, where a kept answer fits because it takes at most a quarter of the
    // bound.
    while (!lru_.empty() && bytes_ + room > max_bytes_) {
      EraseLocked(std::prev(lru_.end()));
      ++evicted;
    }
  }
  if (!keep) return evicted;
  lru_.push_front(Entry{key, std::move(frames), bytes, now + ttl});
  index_[key] = lru_.begin();
  bytes_ += bytes;
  return evicted;
}

void ResultCache::SetMaxBytes(size_t max_bytes) {
  MutexLock l(mu_);
  max_bytes_ = max_bytes;
}

size_t ResultCache::Bytes() const {
  MutexLock l(mu_);
  return bytes_;
}

size_t ResultCache::Len() const {
  MutexLock l(mu_);
  return lru_.size();
}

}  // namespace vt::sqlsource
