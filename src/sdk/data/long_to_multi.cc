// LongToMulti: one (time, value) frame per series of a long frame, where a
// series is a value field together with one combination of the string
// factor values. Points keep row order; bool columns are values here.
#include <algorithm>
#include <map>

#include "core/format.h"
#include "core/panic.h"
#include "sdk/data/timeseries.h"

namespace vt::data {
namespace {

// Builds a new record on each call, so changing the meta of one output frame leaves the others
// alone.
std::shared_ptr<FrameMeta> MultiMeta() {
  auto m = std::make_shared<FrameMeta>();
  m->type = FrameType(kFrameTypeTimeSeriesMulti);
  m->type_version = kTimeSeriesTypeVersion;
  return m;
}

// Appends one label to a series key, each part preceded by its length, so
// that no two label sets share a key.
void AppendLabelKey(const std::string& name, const std::string& value, std::string& key) {
  // {a: "1, b=2"} gives "1:a6:1, b=2" and {a: "1", b: "2"} gives "1:a1:11:b1:2", though both print
  // as a=1, b=2.
  key += std::to_string(name.size());
  key += ':';
  key += name;
  key += std::to_string(value.size());
  key += ':';
  key += value;
}

bool IsMultiValueType(FieldType t) {
  return IsNumeric(t) || t == FieldType::kBool || t == FieldType::kNullableBool;
}

}  // namespace

VersionWarning::VersionWarning(FrameTypeVersion data_version, FrameTypeVersion library_version,
                               FrameType type)
    : data_version_(data_version), library_version_(library_version), type_(std::move(type)) {
  // Equal versions are a caller's mistake and panic, so compare before constructing; Message then
  // needs only "newer" and "older".
  if (data_version_ == library_version_) {
    PanicF("version warning for equal versions %s", data_version_.String());
  }
}

std::string VersionWarning::Message() const {
  return Sprintf("datatype %s version %s is %s than library version %s", type_.value(),
                 data_version_.String(), DataNewer() ? "newer" : "older",
                 library_version_.String());
}

// Validates the input, gathers the rows of frame 0 into series, sorts the series and wraps each in
// a frame. Later frames are only checked for null; their data is not converted.
Result<MultiFrame> LongToMulti(const Frames* frames) {
  if (frames == nullptr) return Error::New("frames may not be nil");
  if (frames->empty()) return Error::New("missing frame, must be at least one frame");
  const Frame* long_frame = (*frames)[0].get();
  if (long_frame == nullptr) return Error::New("frame 0 must not be nil");
  auto [type, version] = long_frame->TypeInfo();
  if (type != kFrameTypeTimeSeriesLong) return Error::New("frame 0 is missing long type indicator");
  if (version != kTimeSeriesTypeVersion) {
    // Informational only: the conversion proceeds and does not report it.
    VersionWarning warning(version, kTimeSeriesTypeVersion, type);
    (void)warning;
  }
  for (size_t i = 1; i < frames->size(); ++i) {
    if (!(*frames)[i]) return Errorf("nil frame at %v which is invalid", i - 1);
  }

  MultiFrame out;
  // A frame without fields is a valid empty answer: one typed frame that keeps the RefID. This
  // must come before the search for a time field, which would reject it.
  if (long_frame->fields.empty()) {
    auto f = std::make_shared<Frame>();
    f->meta = MultiMeta();
    f->ref_id = long_frame->ref_id;
    out.push_back(std::move(f));
    return out;
  }

  // RowLen and the loops below rely on every field and its vector being there.
  for (size_t i = 0; i < long_frame->fields.size(); ++i) {
    if (!long_frame->fields[i] || long_frame->fields[i]->vector() == nullptr) {
      return Errorf("frame %v has a nil field at %v", 0, i);
    }
  }
  auto rows = long_frame->RowLen();
  if (!rows.ok()) return Errorf("frame %v has mismatched field lengths: %w", 0, rows.error());

  const Field* time = nullptr;
  std::vector<const Field*> values, factors;
  for (const auto& f : long_frame->fields) {
    FieldType t = f->Type();
    // The first kTime field becomes the time axis. A nullable time field does not qualify, so a
    // frame with no other time field ends in the error below.
    if (t == FieldType::kTime && time == nullptr) {
      time = f.get();
    } else if (IsMultiValueType(t)) {
      values.push_back(f.get());
    } else if (t == FieldType::kString || t == FieldType::kNullableString) {
      factors.push_back(f.get());
    }
  }
  if (time == nullptr) return Errorf("frame %v is missing a []time.Time field", 0);
  if (values.empty()) return Error::New("frame is missing a numeric value field");

  std::vector<MetricRef> series;
  // (metric, labels key) -> series. The key is not the labels' text: values
  // holding ", " or "=" would make two label sets print alike.
  std::map<std::pair<std::string, std::string>, size_t> index;
  std::string labels_key;
  for (size_t r = 0; r < *rows; ++r) {
    // Built once per row and shared by all its value fields. A null factor reads as "", so its
    // rows join the series of the empty text.
    Labels labels;
    for (const Field* f : factors) {
      std::string v = f->Type() == FieldType::kString
                          ? f->Typed<std::string>().Get(r)
                          : f->Typed<std::optional<std::string>>().Get(r).value_or(std::string());
      labels.Set(f->name, std::move(v));
    }
    labels_key.clear();
    // Labels iterate by name, so the key does not depend on the order of the factor fields.
    for (const auto& [name, value] : labels) AppendLabelKey(name, value, labels_key);
    for (const Field* v : values) {
      // The size before insertion is the position the new series is about to take, so a fresh
      // entry must be followed by exactly one push_back. With values cpu and mem and hosts a and
      // b, the positions run 0 to 3.
      auto [it, fresh] = index.try_emplace({v->name, labels_key}, series.size());
      if (fresh) {
        MetricRef m;
        m.time_field =
            std::make_unique<Field>(time->name, std::nullopt, NewVector(FieldType::kTime, 0));
        // Keeps the source type, nullable or not, and starts empty because rows arrive one at a
        // time.
        m.value_field = std::make_unique<Field>(v->name, labels, NewVector(v->Type(), 0));
        series.push_back(std::move(m));
      }
      // Looked up after the push_back, which may move the elements and would leave an earlier
      // reference dangling.
      MetricRef& m = series[it->second];
      // Time and value are appended as a pair, so both fields of a series stay equally long; null
      // values are kept as points.
      m.time_field->vector()->AppendFrom(*time->vector(), r);
      m.value_field->vector()->AppendFrom(*v->vector(), r);
    }
  }

  // Sorting has to wait until all rows are read, since the index holds positions in this vector.
  // The order is by value name, then unlabelled before labelled, then label text; being stable, it
  // leaves label sets that print alike in order of first appearance.
  std::stable_sort(series.begin(), series.end(), [](const MetricRef& a, const MetricRef& b) {
    const std::string& an = a.value_field->name;
    const std::string& bn = b.value_field->name;
    if (an != bn) return an < bn;
    bool al = !a.value_field->labels->empty(), bl = !b.value_field->labels->empty();
    if (al != bl) return !al;
    return a.value_field->labels->String() < b.value_field->labels->String();
  });

  auto first = std::make_shared<Frame>();
  first->meta = MultiMeta();
  first->ref_id = long_frame->ref_id;
  // Added before the loop, so input with fields but no rows still yields one typed frame, without
  // fields.
  out.push_back(first);
  for (size_t i = 0; i < series.size(); ++i) {
    std::shared_ptr<Frame> f = first;
    if (i > 0) {
      f = std::make_shared<Frame>();
      f->meta = MultiMeta();
      f->ref_id = long_frame->ref_id;
      out.push_back(f);
    }
    // Ownership moves out of the series; time is field 0 and the value field 1.
    f->fields.push_back(std::move(series[i].time_field));
    f->fields.push_back(std::move(series[i].value_field));
  }
  return out;
}

}  // namespace vt::data
