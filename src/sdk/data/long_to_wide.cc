// LongToWide:
//  1. The input must classify as long; it must have rows.
//  2. The wide frame starts with a plain time field named like the long
//     time field; each distinct time (in ascending order) is one wide row,
//     and equal consecutive times share a row.
//  3. Each new combination of factor values adds one wide field per long
//     value field, labelled {factor name: factor value}.
//  4. Each long row's values go to the current wide row of their series; a
//     later row with the same time and series overwrites an earlier one.
//  5. Cells of rows a series has no value for are zero/null, or filled per
//     FillMissing.
#include <algorithm>
#include <string>
#include <unordered_map>

#include "core/format.h"
#include "sdk/data/timeseries.h"

namespace vt::data {
namespace {

constexpr char kNullTimeMsg[] =
    "unable to process the data to wide series because input has null time values, make sure all "
    "time values are not null";
constexpr char kUnsortedMsg[] =
    "unable to process the data because it is not sorted in ascending order by time, please "
    "updated your query to sort the data by time if possible";

// Reads the time of row r; nullopt for a null.
std::optional<Time> TimeAt(const Field& f, size_t r) {
  if (f.Type() == FieldType::kTime) return f.Typed<Time>().Get(r);
  return f.Typed<std::optional<Time>>().Get(r);
}

// Factor value of row r as text (null reads as "" / "false").
std::string FactorText(const Field& f, size_t r) {
  switch (f.Type()) {
    case FieldType::kString:
      return f.Typed<std::string>().Get(r);
    case FieldType::kNullableString:
      return f.Typed<std::optional<std::string>>().Get(r).value_or(std::string());
    case FieldType::kBool:
      return f.Typed<bool>().Get(r) ? "true" : "false";
    default:
      return f.Typed<std::optional<bool>>().Get(r).value_or(false) ? "true" : "false";
  }
}

// Appends the factor's value of row r to a combination key, preceded by
// its length so that no two combinations share a key.
void AppendFactorKey(const Field& f, size_t r, std::string& key) {
  std::string_view text;
  switch (f.Type()) {
    case FieldType::kString:
      text = f.Typed<std::string>().values()[r];
      break;
    case FieldType::kNullableString:
      text = f.Typed<std::optional<std::string>>().values()[r];  // "" when null
      break;
    case FieldType::kBool:
      text = f.Typed<bool>().Get(r) ? "true" : "false";
      break;
    default:
      text = f.Typed<std::optional<bool>>().Get(r).value_or(false) ? "true" : "false";
      break;
  }
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

// "[[name value] [name value]]", as the duplicate-label message shows it.
std::string PairsText(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ' ';
    out += "[" + pairs[i].first + " " + pairs[i].second + "]";
  }
  return out + "]";
}

// Sets rows [0, rows) of `f` to the fill value for it, when there is one.
void FillRows(const FillMissing* fill, Field& f, size_t rows) {
  if (fill == nullptr || rows == 0) return;
  Result<Value> v = GetMissing(fill, f, static_cast<int64_t>(rows) - 1);
  if (!v.ok()) return;
  for (size_t i = 0; i < rows; ++i) f.Set(i, *v);
}

bool HasLabels(const Field& f) { return f.labels && !f.labels->empty(); }

}  // namespace

Result<std::shared_ptr<Frame>> LongToWide(const Frame& long_frame, const FillMissing* fill) {
  data::TimeSeriesSchema schema = long_frame.TimeSeriesSchema();
  if (schema.type != TimeSeriesType::kLong) {
    return Errorf(
        "can not convert to wide series, expected long format series input but got %s series",
        TimeSeriesTypeText(schema.type));
  }
  VT_ASSIGN_OR_RETURN(size_t rows, long_frame.RowLen());
  if (rows == 0) return Error::New("can not convert to wide series, input fields have no rows");

  const Field& long_time = long_frame.field(static_cast<size_t>(schema.time_index));
  std::vector<const Field*> factors;
  std::vector<std::string> sort_keys;
  for (int fi : schema.factor_indices) {
    factors.push_back(&long_frame.field(static_cast<size_t>(fi)));
    sort_keys.push_back(factors.back()->name);
  }
  std::vector<const Field*> values;
  for (int vi : schema.value_indices) values.push_back(&long_frame.field(static_cast<size_t>(vi)));

  auto wide = std::make_shared<Frame>(long_frame.name);
  wide->meta = long_frame.meta;
  wide->AddField(Field(long_time.name, std::nullopt, std::make_unique<PlainVector<Time>>()));
  auto& wide_time = wide->fields[0]->Typed<Time>();

  std::optional<Time> first = TimeAt(long_time, 0);
  if (!first) return Error::New(kNullTimeMsg);
  wide_time.Append(*first);
  Time last = *first;
  size_t cur = 0;

  bool nullable_fill = fill != nullptr && fill->mode != FillMode::kValue;
  // Combination key -> combination number; wide field of (value v, combo c)
  // is slots[c * values.size() + v].
  std::unordered_map<std::string, size_t> combos;
  std::vector<size_t> slots;
  std::string key;

  for (size_t r = 0; r < rows; ++r) {
    std::optional<Time> t = TimeAt(long_time, r);
    if (!t) return Error::New(kNullTimeMsg);
    if (*t > last) {
      ++cur;
      last = *t;
      for (auto& f : wide->fields) f->Extend(1);
      wide_time.Set(cur, *t);
      if (fill != nullptr) {
        for (size_t i = 1; i < wide->fields.size(); ++i) {
          Field& f = *wide->fields[i];
          Result<Value> v = GetMissing(fill, f, static_cast<int64_t>(cur) - 1);
          if (v.ok()) f.Set(cur, *v);
        }
      }
    } else if (*t < last) {
      return Error::New(kUnsortedMsg);
    }

    // The key lists the factor values in factor order.
    key.clear();
    for (const Field* f : factors) AppendFactorKey(*f, r, key);

    auto it = combos.find(key);
    if (it == combos.end()) {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const Field* f : factors) pairs.emplace_back(f->name, FactorText(*f, r));
      Labels labels;
      for (const auto& [name, value] : pairs) {
        if (labels.Find(name) != nullptr) {
          return Errorf("duplicate key '%v' in lables: %v", name, PairsText(pairs));
        }
        labels.Set(name, value);
      }
      it = combos.emplace(key, combos.size()).first;
      for (const Field* v : values) {
        FieldType type = nullable_fill ? NullableType(v->Type()) : v->Type();
        Field nf(v->name, labels, NewVector(type, cur + 1));
        FillRows(fill, nf, cur);
        slots.push_back(wide->fields.size());
        wide->AddField(std::move(nf));
      }
    }
    size_t base = it->second * values.size();
    for (size_t vi = 0; vi < values.size(); ++vi) {
      wide->fields[slots[base + vi]]->vector()->SetFrom(cur, *values[vi]->vector(), r);
    }
  }

  VT_RETURN_IF_ERROR(SortWideFrameFields(*wide, sort_keys));
  if (!wide->meta) wide->meta = std::make_shared<FrameMeta>();
  wide->meta->type = FrameType(kFrameTypeTimeSeriesWide);
  wide->meta->type_version = kTimeSeriesTypeVersion;
  return wide;
}

Error SortWideFrameFields(Frame& frame, const std::vector<std::string>& keys) {
  data::TimeSeriesSchema schema = frame.TimeSeriesSchema();
  if (schema.type != TimeSeriesType::kWide) {
    return Error::New(
        "field sorting for a wide time series frame called on a series that is not a wide frame");
  }
  auto& fields = frame.fields;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i]) return Errorf("frame's field at index %v is nil", i);
  }
  std::swap(fields[static_cast<size_t>(schema.time_index)], fields.back());
  std::unique_ptr<Field> time = std::move(fields.back());
  fields.pop_back();

  auto less = [&keys](const std::unique_ptr<Field>& a, const std::unique_ptr<Field>& b) {
    if (a->name != b->name) return a->name < b->name;
    bool al = HasLabels(*a), bl = HasLabels(*b);
    if (!al || !bl) return !al && bl;
    if (keys.empty()) return a->labels->String() < b->labels->String();
    for (const std::string& k : keys) {
      const std::string* av = a->labels->Find(k);
      const std::string* bv = b->labels->Find(k);
      std::string_view as = av ? std::string_view(*av) : std::string_view();
      std::string_view bs = bv ? std::string_view(*bv) : std::string_view();
      if (as != bs) return as < bs;
    }
    return false;
  };
  std::stable_sort(fields.begin(), fields.end(), less);
  fields.insert(fields.begin(), std::move(time));
  return nullptr;
}

}  // namespace vt::data
