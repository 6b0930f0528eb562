/*
 * Implements a table stored as separate columns, where each row operation is a loop over the
 * fields that applies the same row index to every one. Access through field() panics on a null
 * slot, while some methods look at the slots directly and skip or report null ones. Row and filter
 * operations rely on the fields having equal lengths; RowLen is the method that verifies this, so
 * call it first when a frame's shape is in doubt.
 */
#include "sdk/data/frame.h"

#include <algorithm>

#include "core/format.h"
#include "core/panic.h"

namespace vt::data {
namespace {

void CheckRowWidth(size_t fields, size_t values) {
  if (fields != values) PanicF("frame has %d fields but the row has %d values", fields, values);
}

}  // namespace

std::shared_ptr<Frame> Frame::Clone() const {
  auto c = std::make_shared<Frame>(name);
  c->ref_id = ref_id;
  c->meta = meta;
  c->fields.reserve(fields.size());
  // Null slots are kept as null, so field indices in the copy match those in the source.
  for (const auto& f : fields) c->fields.push_back(f ? std::make_unique<Field>(*f) : nullptr);
  return c;
}

Field& Frame::field(size_t fi) {
  if (fi >= fields.size()) PanicF("index out of range [%d] with length %d", fi, fields.size());
  if (!fields[fi]) PanicF("frame's field at index %v is nil", fi);
  return *fields[fi];
}

// Casting const away only reuses the checks of the other overload, which itself changes nothing.
const Field& Frame::field(size_t fi) const { return const_cast<Frame*>(this)->field(fi); }

// Looks at field 0 alone, so it neither notices differing lengths nor tells a null first slot from
// an empty frame.
size_t Frame::Rows() const {
  if (fields.empty() || !fields[0]) return 0;
  return fields[0]->Len();
}

// Compares every length with that of field 0 and stops at the first problem. Lengths 3, 3, 2 fail
// at field 2 with "field 0 is len 3 but field 2 is len 2".
Result<size_t> Frame::RowLen() const {
  if (fields.empty()) return size_t{0};
  size_t first = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i] || fields[i]->vector() == nullptr) {
      return Errorf("frame's field at index %v is nil", i);
    }
    size_t n = fields[i]->Len();
    if (i == 0) {
      first = n;
    } else if (n != first) {
      return Errorf("frame has different field lengths, field 0 is len %v but field %v is len %v",
                    first, i, n);
    }
  }
  return first;
}

void Frame::AppendRowValues(std::span<const Value> values) {
  // The width is checked before any field is touched, so a row of the wrong width panics without
  // leaving some columns longer than others.
  CheckRowWidth(fields.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) field(i).Append(values[i]);
}

void Frame::InsertRowValues(size_t ri, std::span<const Value> values) {
  CheckRowWidth(fields.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) field(i).Insert(ri, values[i]);
}

void Frame::SetRowValues(size_t ri, std::span<const Value> values) {
  CheckRowWidth(fields.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) field(i).Set(ri, values[i]);
}

void Frame::DeleteRow(size_t ri) {
  for (size_t i = 0; i < fields.size(); ++i) field(i).Delete(ri);
}

std::vector<Value> Frame::RowCopy(size_t ri) const {
  std::vector<Value> row;
  row.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) row.push_back(field(i).CopyAt(ri));
  return row;
}

void Frame::Extend(int64_t n) {
  for (size_t i = 0; i < fields.size(); ++i) field(i).Extend(n);
}

void Frame::SetRowCapacity(int64_t n) {
  // Fields that are null or have no vector are skipped here and in Clear, whereas Extend and
  // DeleteRow panic on a null slot.
  for (auto& f : fields) {
    if (f && f->vector()) f->Grow(n);
  }
}

void Frame::Clear() {
  for (auto& f : fields) {
    if (f && f->vector()) f->vector()->Clear();
  }
}

std::shared_ptr<Frame> Frame::EmptyCopy() const {
  auto c = std::make_shared<Frame>(name);
  c->ref_id = ref_id;
  c->fields.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const Field& f = field(i);
    // Labels are copied so that later edits to the new frame do not reach this one. The new vector
    // has the source's type, which lets FilterRowsByField append straight from the source vectors.
    c->fields.push_back(std::make_unique<Field>(f.name, f.labels ? f.labels->Copy() : Labels(),
                                                NewVector(f.Type(), 0)));
  }
  return c;
}

// Runs the predicate once per row, in row order, and copies each kept row across all fields. The
// row count comes from field 0, so every field must be at least that long. If the predicate fails,
// the rows gathered so far are dropped with the output frame.
Result<std::shared_ptr<Frame>> Frame::FilterRowsByField(
    size_t fi, const std::function<Result<bool>(const Value&)>& pred) const {
  auto out = EmptyCopy();
  const Field& key = field(fi);
  size_t rows = Rows();
  for (size_t r = 0; r < rows; ++r) {
    VT_ASSIGN_OR_RETURN(bool keep, pred(key.At(r)));
    if (!keep) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      out->fields[i]->vector()->AppendFrom(*field(i).vector(), r);
    }
  }
  return out;
}

std::vector<int> Frame::TypeIndices(std::initializer_list<FieldType> types) const {
  std::vector<int> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    // Null slots are skipped but still counted, so the results index directly into fields.
    if (!fields[i]) continue;
    FieldType t = fields[i]->Type();
    if (std::find(types.begin(), types.end(), t) != types.end()) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::pair<Field*, int> Frame::FieldByName(std::string_view n) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] && fields[i]->name == n) return {fields[i].get(), static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::pair<const Field*, int> Frame::FieldByName(std::string_view n) const {
  auto [f, i] = const_cast<Frame*>(this)->FieldByName(n);
  return {f, i};
}

Error Frame::SetFieldNames(const std::vector<std::string>& names) {
  // Checked before renaming starts, so a wrong count leaves every name as it was.
  if (names.size() != fields.size()) {
    return Errorf(
        "can not set field names, number of names %v does not match frame field length %v",
        names.size(), fields.size());
  }
  for (size_t i = 0; i < names.size(); ++i) field(i).name = names[i];
  return nullptr;
}

void Frame::AppendNotices(std::initializer_list<Notice> notices) {
  AppendNotices(std::vector<Notice>(notices));
}

void Frame::AppendNotices(const std::vector<Notice>& notices) {
  // An existing meta object may be shared, for example with a Clone, and the notices then appear
  // in every frame holding it. Only a frame without meta gets a new object of its own.
  if (!meta) meta = std::make_shared<FrameMeta>();
  meta->notices.insert(meta->notices.end(), notices.begin(), notices.end());
}

std::pair<FrameType, FrameTypeVersion> Frame::TypeInfo() const {
  if (!meta) return {FrameType(), FrameTypeVersion()};
  return {meta->type, meta->type_version};
}

}  // namespace vt::data
