/*
 * Gives label maps their text, hash, comparison and JSON forms. All of them walk the same sorted
 * map, so equal maps give equal text, hashes and JSON however they were filled.
 */
#include "sdk/data/labels.h"

#include <cstdio>

#include "core/format.h"

namespace vt::data {

std::string Fingerprint::String() const {
  // Sixteen digits and the terminating zero; 0x1f prints as 000000000000001f.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

std::string Labels::String() const {
  std::string out;
  for (const auto& [k, v] : map_) {
    if (!out.empty()) out += ", ";
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

data::Fingerprint Labels::Fingerprint() const {
  constexpr uint64_t kPrime = 0x100000001b3ULL;
  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](std::string_view s) {
    // Bytes are taken as unsigned, so those above 0x7f are not sign-extended into the upper bits
    // of the hash.
    for (unsigned char c : s) {
      h *= kPrime;
      h ^= c;
    }
  };
  for (const auto& [k, v] : map_) {
    add(k);
    // The separators keep {ab: c} and {a: bc} from feeding the same bytes.
    add("\xff");
    add(v);
    add("\xff");
  }
  return data::Fingerprint{h};
}

bool Labels::Contains(const Labels& other) const {
  // A larger map cannot be contained in a smaller one.
  if (map_.size() < other.map_.size()) return false;
  for (const auto& [k, v] : other.map_) {
    auto it = map_.find(k);
    if (it == map_.end() || it->second != v) return false;
  }
  return true;
}

bool LabelsEqual(const Labels* a, const Labels* b) {
  static const Labels kEmpty;
  return (a ? *a : kEmpty).Equals(b ? *b : kEmpty);
}

void WriteJSON(JsonWriter& w, const Labels& l) {
  w.BeginObject();
  for (const auto& [k, v] : l) {
    w.Key(k, JsonEscape::kMinimal);
    w.String(v, JsonEscape::kMinimal);
  }
  w.EndObject();
}

Error ReadJSON(const JsonValue& v, Labels* out) {
  *out = Labels();
  if (!v.valid() || v.IsNull()) return nullptr;
  if (!v.IsObject()) return Errorf("labels must be an object, got %s", v.TypeName());
  for (const auto& [k, val] : v.Members()) {
    auto s = val.GetString();
    if (!s.ok()) return Errorf("label %q must be a string, got %s", k, val.TypeName());
    // A repeated name keeps its last value.
    out->Set(std::string(k), std::string(*s));
  }
  return nullptr;
}

}  // namespace vt::data
