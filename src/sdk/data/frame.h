// Frame: a named columnar table of fields of equal length.
//
// A Frame owns its fields through `std::vector<std::unique_ptr<Field>>`; a
// slot may be null (a missing field), which `RowLen` reports. The frame's
// `meta` is a shared_ptr because conversions hand their input's metadata
// object to their output. Frames travel as `Frames`, a list of
// shared_ptr<Frame>.
//
// Operations taking (fi, ri) forward to field fi at row ri. Row operations
// take one value per field, in field order.
//
// Thread-safety: none; a frame is built and read by one thread at a time,
// and encoders only read it (const methods are safe concurrently).
#ifndef VT_SDK_DATA_FRAME_H_
#define VT_SDK_DATA_FRAME_H_

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "sdk/data/field.h"
#include "sdk/data/frame_meta.h"
#include "sdk/data/frame_type.h"
#include "sdk/data/time_series_schema.h"
#include "sdk/data/value.h"

namespace vt::data {

struct Frame {
  std::string name;
  std::vector<std::unique_ptr<Field>> fields;
  std::string ref_id;
  std::shared_ptr<FrameMeta> meta;

  Frame() = default;
  explicit Frame(std::string n) : name(std::move(n)) {}
  Frame(Frame&&) noexcept = default;
  Frame& operator=(Frame&&) noexcept = default;
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // A deep copy of names, fields (vectors, labels, configs) and RefID; the
  // meta object is shared.
  std::shared_ptr<Frame> Clone() const;

  // Adds fields at the end.
  Frame& AddField(Field f) {
    fields.push_back(std::make_unique<Field>(std::move(f)));
    return *this;
  }
  // REQUIRES: fi < fields.size() and the slot is not null.
  Field& field(size_t fi);
  const Field& field(size_t fi) const;

  // Length of the first field; 0 without fields.
  size_t Rows() const;
  // The common length of all fields (0 without fields). Fails with
  // "frame's field at index %v is nil" or "frame has different field
  // lengths, field 0 is len %v but field %v is len %v".
  Result<size_t> RowLen() const;

  Value At(size_t fi, size_t ri) const { return field(fi).At(ri); }
  Value CopyAt(size_t fi, size_t ri) const { return field(fi).CopyAt(ri); }
  std::pair<Value, bool> ConcreteAt(size_t fi, size_t ri) const { return field(fi).ConcreteAt(ri); }
  bool NilAt(size_t fi, size_t ri) const { return field(fi).NilAt(ri); }
  void Set(size_t fi, size_t ri, const Value& v) { field(fi).Set(ri, v); }
  void SetConcrete(size_t fi, size_t ri, const Value& v) { field(fi).SetConcrete(ri, v); }
  Result<double> FloatAt(size_t fi, size_t ri) const { return field(fi).FloatAt(ri); }

  // Value k goes to field k. REQUIRES: one value per field.
  void AppendRowValues(std::span<const Value> values);
  void InsertRowValues(size_t ri, std::span<const Value> values);
  void SetRowValues(size_t ri, std::span<const Value> values);
  template <class... V>
  void AppendRow(V&&... v) {
    const Value row[] = {Value(std::forward<V>(v))...};
    AppendRowValues(row);
  }
  template <class... V>
  void InsertRow(size_t ri, V&&... v) {
    const Value row[] = {Value(std::forward<V>(v))...};
    InsertRowValues(ri, row);
  }
  template <class... V>
  void SetRow(size_t ri, V&&... v) {
    const Value row[] = {Value(std::forward<V>(v))...};
    SetRowValues(ri, row);
  }
  void DeleteRow(size_t ri);
  // CopyAt(ri) of every field, in field order.
  std::vector<Value> RowCopy(size_t ri) const;
  // Every field grows by n zero/null rows.
  void Extend(int64_t n);
  // Grow(n) on every present field.
  void SetRowCapacity(int64_t n);
  // Every field becomes empty.
  void Clear();

  // Same Name and RefID, no Meta, and for every field an empty field of the
  // same type and name with a copy of its labels (an empty map when it had
  // none); configs are not copied.
  std::shared_ptr<Frame> EmptyCopy() const;
  // EmptyCopy plus the rows whose value in field fi satisfies `pred`; a
  // predicate error is returned at once.
  Result<std::shared_ptr<Frame>> FilterRowsByField(
      size_t fi, const std::function<Result<bool>(const Value&)>& pred) const;

  // Ascending indices of the fields whose type is one of `types`.
  std::vector<int> TypeIndices(std::initializer_list<FieldType> types) const;
  // The first field named exactly `n` and its index, or (nullptr, -1).
  std::pair<Field*, int> FieldByName(std::string_view n);
  std::pair<const Field*, int> FieldByName(std::string_view n) const;
  // Renames fields in order. Fails with "can not set field names, number of
  // names %v does not match frame field length %v".
  Error SetFieldNames(const std::vector<std::string>& names);

  Frame& SetMeta(std::shared_ptr<FrameMeta> m) {
    meta = std::move(m);
    return *this;
  }
  Frame& SetRefID(std::string r) {
    ref_id = std::move(r);
    return *this;
  }
  // Creates meta if absent and appends the notices.
  void AppendNotices(std::initializer_list<Notice> notices);
  void AppendNotices(const std::vector<Notice>& notices);
  // Meta's type and version; empty type and 0.0 without meta.
  std::pair<FrameType, FrameTypeVersion> TypeInfo() const;
  // See timeseries.h.
  data::TimeSeriesSchema TimeSeriesSchema() const;
};

using Frames = std::vector<std::shared_ptr<Frame>>;

// A frame named `name` with the given fields.
template <class... F>
std::shared_ptr<Frame> NewFrame(std::string name, F&&... fields) {
  auto f = std::make_shared<Frame>(std::move(name));
  (f->AddField(std::forward<F>(fields)), ...);
  return f;
}

}  // namespace vt::data

#endif  // VT_SDK_DATA_FRAME_H_
