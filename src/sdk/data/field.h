// Field: one named column of a frame, holding a typed vector.
//
// A Field owns its vector. `name`, `labels` and `config` are plain members
// without invariants. `labels` distinguishes an absent map (std::nullopt)
// from a present but empty one; the encodings write them differently.
// A default-constructed Field has no vector: Type() is kUnknown, Len() 0,
// and every value operation is a programming error.
//
// Typed access: `field.Typed<int64_t>()` is the PlainVector<int64_t>,
// `field.Typed<std::optional<double>>()` the NullableVector<double>; asking
// for a type the field does not have throws vt::Panic.
//
// Thread-safety: none; one thread builds a field, any number may then read
// it through const methods.
#ifndef VT_SDK_DATA_FIELD_H_
#define VT_SDK_DATA_FIELD_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/panic.h"
#include "sdk/data/field_config.h"
#include "sdk/data/field_type.h"
#include "sdk/data/labels.h"
#include "sdk/data/value.h"
#include "sdk/data/vector.h"

namespace vt::data {

class Field {
 public:
  Field() = default;
  Field(std::string name, std::optional<Labels> labels, std::unique_ptr<Vector> vector)
      : name(std::move(name)), labels(std::move(labels)), vector_(std::move(vector)) {}
  // Deep copies.
  Field(const Field& other);
  Field& operator=(const Field& other);
  Field(Field&&) noexcept = default;
  Field& operator=(Field&&) noexcept = default;

  std::string name;
  std::optional<Labels> labels;
  std::optional<FieldConfig> config;

  // The vector; nullptr for a field without one.
  Vector* vector() { return vector_.get(); }
  const Vector* vector() const { return vector_.get(); }
  void set_vector(std::unique_ptr<Vector> v) { vector_ = std::move(v); }
  std::unique_ptr<Vector> release_vector() { return std::move(vector_); }

  // REQUIRES: the field's type is FieldTypeOf<V>.
  template <class V>
  VectorFor<V>& Typed() {
    CheckTyped(FieldTypeOf<V>);
    return static_cast<VectorFor<V>&>(*vector_);
  }
  template <class V>
  const VectorFor<V>& Typed() const {
    CheckTyped(FieldTypeOf<V>);
    return static_cast<const VectorFor<V>&>(*vector_);
  }

  // kUnknown without a vector.
  FieldType Type() const { return vector_ ? vector_->Type() : FieldType::kUnknown; }
  // 0 without a vector.
  size_t Len() const { return vector_ ? vector_->Len() : 0; }
  size_t Capacity() const { return Vec().Cap(); }
  bool Nullable() const { return IsNullable(Type()); }

  // Boxed operations; see Vector for the contracts.
  void Set(size_t i, const Value& v) { Vec().Set(i, v); }
  void SetConcrete(size_t i, const Value& v) { Vec().SetConcrete(i, v); }
  void Append(const Value& v) { Vec().Append(v); }
  void Extend(int64_t n) { Vec().Extend(n); }
  void Grow(int64_t n) { Vec().Grow(n); }
  Value At(size_t i) const { return Vec().At(i); }
  bool NilAt(size_t i) const { return Vec().NilAt(i); }
  CellRef PointerAt(size_t i) { return Vec().PointerAt(i); }
  void Insert(size_t i, const Value& v) { Vec().Insert(i, v); }
  void Delete(size_t i) { Vec().Delete(i); }
  Value CopyAt(size_t i) const { return Vec().CopyAt(i); }
  std::pair<Value, bool> ConcreteAt(size_t i) const { return Vec().ConcreteAt(i); }

  // Sets the config; returns this field for chaining.
  Field& SetConfig(FieldConfig c) {
    config = std::move(c);
    return *this;
  }
  // Appends copies of all of other's values.
  // REQUIRES: other has the same element type (plain or nullable; a plain
  // field takes only set values).
  void AppendAll(const Field& other);

  // The value at i as a double: numbers converted (null -> NaN), strings
  // parsed (parse failures returned, null -> NaN), bool 1/0 (null -> 0),
  // time as whole milliseconds since the epoch (null -> NaN). JSON and enum
  // fields fail with "unsupported field type <type>".
  Result<double> FloatAt(size_t i) const;
  // Like FloatAt, but a null of a nullable field gives std::nullopt.
  Result<std::optional<double>> NullableFloatAt(size_t i) const;

 private:
  Vector& Vec() const;
  void CheckTyped(FieldType want) const;

  std::unique_ptr<Vector> vector_;
};

// True when std::vector<V> is one of the 30 list kinds NewField accepts:
// V is an element type or an optional element type.
template <class V>
inline constexpr bool ValidFieldType = FieldTypeOf<V> != FieldType::kUnknown;

// A field named `name` with `labels` (may be absent) holding a copy of
// `values`. An unsupported element kind does not compile.
template <class V>
Field NewField(std::string name, std::optional<Labels> labels, const std::vector<V>& values) {
  static_assert(ValidFieldType<V>, "field specified with unsupported type");
  auto vec = std::make_unique<VectorFor<V>>();
  vec->Grow(static_cast<int64_t>(values.size()));
  for (const auto& v : values) vec->Append(v);
  return Field(std::move(name), std::move(labels), std::move(vec));
}
template <Element E>
requires(!std::is_same_v<E, bool>) Field
    NewField(std::string name, std::optional<Labels> labels, std::vector<E>&& values) {
  return Field(std::move(name), std::move(labels),
               std::make_unique<PlainVector<E>>(std::move(values)));
}

// A field of type t with n zero (plain) or null (nullable) elements, empty
// name, no labels, no config.
// REQUIRES: IsValid(t); panics with "unsupported FieldType" otherwise.
Field NewFieldFromFieldType(FieldType t, size_t n);

}  // namespace vt::data

#endif  // VT_SDK_DATA_FIELD_H_
