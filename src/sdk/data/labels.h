// Labels: the dimension name/value pairs of a series.
//
// Entries are kept sorted by name (byte-wise ascending), which is the order
// of every text and JSON form. A field distinguishes an absent label map
// (std::nullopt) from a present but empty one.
//
// Thread-safety: a plain value; concurrent const calls are safe.
#ifndef VT_SDK_DATA_LABELS_H_
#define VT_SDK_DATA_LABELS_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace vt::data {

// 64-bit FNV-1 hash of a label map.
struct Fingerprint {
  uint64_t value = 0;
  // 16 lower-case hexadecimal digits, zero padded.
  std::string String() const;
  friend bool operator==(Fingerprint, Fingerprint) = default;
};

class Labels {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  Labels() = default;
  Labels(std::initializer_list<std::pair<const std::string, std::string>> init) : map_(init) {}
  explicit Labels(Map m) : map_(std::move(m)) {}

  // Entries sorted by name, "name=value" joined by ", " (no braces); ""
  // when empty.
  std::string String() const;
  // FNV-1 over, for each name in order: name bytes, 0xff, value bytes,
  // 0xff. The empty map gives the offset basis 0xcbf29ce484222325.
  data::Fingerprint Fingerprint() const;
  // Same entries with equal values.
  bool Equals(const Labels& other) const { return map_ == other.map_; }
  // Holds every entry of `other` with an equal value.
  bool Contains(const Labels& other) const;
  Labels Copy() const { return *this; }

  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  std::string& operator[](std::string_view name) {
    auto it = map_.find(name);
    if (it == map_.end()) it = map_.emplace(std::string(name), std::string()).first;
    return it->second;
  }
  // The value of `name`, or nullptr.
  const std::string* Find(std::string_view name) const {
    auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
  }
  // Inserts or overwrites.
  void Set(std::string name, std::string value) { map_[std::move(name)] = std::move(value); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

  friend bool operator==(const Labels& a, const Labels& b) { return a.map_ == b.map_; }

 private:
  Map map_;
};

// Equals where an absent map counts as empty.
bool LabelsEqual(const Labels* a, const Labels* b);

// JSON object with keys sorted, values strings, only the mandatory escapes;
// an empty map is written {}.
void WriteJSON(JsonWriter& w, const Labels& l);
// Reads an object of string values; null reads as an empty map.
Error ReadJSON(const JsonValue& v, Labels* out);

}  // namespace vt::data

#endif  // VT_SDK_DATA_LABELS_H_
