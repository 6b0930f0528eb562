/*
 * Reads the cache's time to live and byte bound from text, estimates the memory a set of frames
 * takes, and keeps answers in a list ordered by use. Each entry sits in lru_ and is found through
 * an iterator in index_, while bytes_ holds the sum of the entry sizes; the three change together
 * under mu_. Put measures an answer before it locks, drops the old entry of its key, makes room
 * and inserts at the front, where Get also moves what it finds. Removal goes through EraseLocked,
 * which hands entries over to be freed after unlocking.
 */
#include "sqlsource/result_cache.h"

#include <charconv>
#include <cstdlib>
#include <unordered_set>

#include "core/duration.h"
#include "core/format.h"
#include "core/json.h"
#include "sdk/data/vector.h"
#include "sdk/log/log.h"

namespace vt::sqlsource {
namespace {

// The cast picks the plain or the nullable column; a vector of neither kind counts as 0. A
// nullable row costs one byte more, for its null flag.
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

// Text kept by a string.
size_t TextBytes(const std::string& s) { return s.size(); }

size_t LabelsBytes(const data::Labels& labels) {
  // A map node is about four pointers beside its two strings.
  size_t n = sizeof(data::Labels);
  // With 8-byte pointers and 32-byte strings, the label host=web1 adds 32 + 64 + 4 + 4 = 104
  // bytes.
  for (const auto& [k, v] : labels.map())
    n += 4 * sizeof(void*) + 2 * sizeof(std::string) + k.size() + v.size();
  return n;
}

// Configs and query statistics are small and varied: their JSON text is a
// fair measure of what they hold.
template <class C>
size_t ConfigBytes(const C& c) {
  return sizeof(C) + data::ToJSON(c).size();
}

size_t MetaBytes(const data::FrameMeta& m) {
  size_t n = sizeof(data::FrameMeta) + TextBytes(m.type.value()) + TextBytes(m.path) +
             TextBytes(m.path_separator) + TextBytes(m.channel) +
             TextBytes(m.preferred_visualization) + TextBytes(m.preferred_visualization_plugin_id) +
             TextBytes(m.executed_query_string) + TextBytes(m.data_topic) +
             m.unique_row_id_fields.size() * sizeof(int64_t);
  if (m.custom) n += TextBytes(*m.custom);
  for (const data::Notice& notice : m.notices) {
    n += sizeof(data::Notice) + TextBytes(notice.text) + TextBytes(notice.link);
  }
  for (const data::QueryStat& stat : m.stats) n += ConfigBytes(stat);
  return n;
}

}  // namespace

Result<size_t> ResultCacheMaxBytesFromText(std::string_view text) {
  uint64_t n = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), n, 10);
  // The whole text must be digits: "64MiB" stops the parse at the M, so r.ptr falls short of the
  // end, and "-1" or " 5" fails at its first character.
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
    return Errorf("invalid %s %q: using %d bytes", kResultCacheMaxBytesKey, text,
                  kDefaultResultCacheMaxBytes);
  }
  return static_cast<size_t>(n);
}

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
  if (text.empty() || text == "0") return Clock::duration::zero();
  Result<std::chrono::nanoseconds> ttl =
      ParseDuration(text, {.allow_sign = false, .allow_micro_sign = false});
  // The value is read only after ok() has passed. Exactly 24h is accepted, 24h1s is not; a sign is
  // already refused by the parse, so no lower limit is tested.
  if (!ttl.ok() || *ttl > kMaxResultCacheTTL) {
    return Errorf("%s must be a duration of at most 24h such as \"60s\" or \"5m\": %q",
                  kResultCacheTTLSetting, text);
  }
  return std::chrono::duration_cast<Clock::duration>(*ttl);
}

size_t FramesBytes(const data::Frames& frames) {
  size_t total = 0;
  std::unordered_set<const data::FrameMeta*> metas;
  for (const auto& f : frames) {
    if (!f) continue;
    total += sizeof(data::Frame) + f->name.size() + f->ref_id.size();
    // insert reports true only for a pointer not seen before, so four frames sharing one metadata
    // object add its size once.
    if (f->meta && metas.insert(f->meta.get()).second) total += MetaBytes(*f->meta);
    for (const auto& field : f->fields) {
      if (!field) continue;
      const data::Vector* v = field->vector();
      total += sizeof(data::Field) + field->name.size();
      if (field->labels) total += LabelsBytes(*field->labels);
      if (field->config) total += ConfigBytes(*field->config);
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
  static ResultCache* c = [] {
    const char* env = std::getenv(std::string(kResultCacheMaxBytesKey).c_str());
    // An unset or empty variable leaves the bound open, so the first SettleMaxBytes call still
    // decides it. An unreadable value ends the same way after the log line; only a valid number
    // settles it here.
    if (env == nullptr || *env == '\0') return new ResultCache(kDefaultResultCacheMaxBytes, false);
    Result<size_t> bound = ResultCacheMaxBytesFromText(env);
    if (!bound.ok()) {
      log::Default().Error(Sprintf("invalid %s %q in the process environment: ignored",
                                   kResultCacheMaxBytesKey, env));
      return new ResultCache(kDefaultResultCacheMaxBytes, false);
    }
    return new ResultCache(*bound, true);
  }();  // lives past exit
  return *c;
}

// The splice relinks the list node without copying the frames. Afterwards `it` is still valid but
// belongs to `out`, so a loop over lru_ must not step on from it.
void ResultCache::EraseLocked(List::iterator it, List& out) {
  bytes_ -= it->bytes;
  index_.erase(it->key);
  out.splice(out.end(), lru_, it);
}

std::optional<data::Frames> ResultCache::Get(const std::string& key, Clock::time_point now) {
  List gone;  // destroyed after the lock is released
  MutexLock l(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  // The end is exclusive: an entry stored at t with a ttl of 60s is already gone at t + 60s.
  if (now >= it->second->expires) {
    EraseLocked(it->second, gone);
    return std::nullopt;
  }
  // Moving the node to the front keeps its iterator valid, so index_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->frames;
}

size_t ResultCache::Put(const std::string& key, data::Frames frames, Clock::duration ttl,
                        Clock::time_point now) {
  const size_t bytes = FramesBytes(frames) + key.size();
  List gone;  // destroyed after the lock is released
  MutexLock l(mu_);
  // The old entry goes even when the new answer turns out too large to keep, so a replaced answer
  // is not served again.
  if (auto it = index_.find(key); it != index_.end()) EraseLocked(it->second, gone);
  // With a bound of 1000, an answer of 250 bytes is kept and one of 251 is not. Such an answer
  // still runs the eviction below with room 0, which matters after the bound was lowered.
  const bool keep = bytes <= max_bytes_ / 4;
  const size_t room = keep ? bytes : 0;
  size_t evicted = 0;
  if (bytes_ + room > max_bytes_) {
    // Expired entries first, then the least recently used.
    for (auto it = lru_.begin(); it != lru_.end();) {
      auto next = std::next(it);
      if (now >= it->expires) EraseLocked(it, gone);
      it = next;
    }
    // With a bound of 1000, 900 bytes held and 200 needed, entries leave from the back until at
    // most 800 remain. Only these count as evicted, not the expired or replaced ones.
    while (!lru_.empty() && bytes_ + room > max_bytes_) {
      EraseLocked(std::prev(lru_.end()), gone);
      ++evicted;
    }
  }
  if (!keep) return evicted;
  lru_.push_front(Entry{key, std::move(frames), bytes, now + ttl});
  index_[key] = lru_.begin();
  bytes_ += bytes;
  return evicted;
}

size_t ResultCache::SettleMaxBytes(size_t max_bytes) {
  MutexLock l(mu_);
  // Test and set share one lock, so callers racing to settle all get the winner's bound.
  if (!settled_) {
    max_bytes_ = max_bytes;
    settled_ = true;
  }
  return max_bytes_;
}

void ResultCache::SetMaxBytes(size_t max_bytes) {
  MutexLock l(mu_);
  max_bytes_ = max_bytes;
  settled_ = true;
}

bool ResultCache::Settled() const {
  MutexLock l(mu_);
  return settled_;
}

size_t ResultCache::MaxBytes() const {
  MutexLock l(mu_);
  return max_bytes_;
}

// May exceed MaxBytes() after the bound was lowered, until the next Put.
size_t ResultCache::Bytes() const {
  MutexLock l(mu_);
  return bytes_;
}

// Counts expired entries too, as long as no Get or Put has removed them.
size_t ResultCache::Len() const {
  MutexLock l(mu_);
  return lru_.size();
}

}  // namespace vt::sqlsource
