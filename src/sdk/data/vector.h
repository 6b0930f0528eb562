// Typed column storage of a field.
//
// `Vector` is the untyped interface every field type implements: values
// cross it as boxed `Value`s. `PlainVector<E>` and `NullableVector<E>` are
// the two templates that implement it for the 15 element types, so there is
// one vector type per FieldType 1..30.
//
// Storage layout (what encoders may rely on):
//   * Plain: one contiguous `std::vector<StorageOf<E>>` of elements. For
//     every element type except bool, StorageOf<E> is E itself; bool is
//     stored as one uint8_t per element (0 or 1) so that the column is a
//     plain byte array with `data()`, unlike std::vector<bool>.
//   * Nullable: the same contiguous value array plus a validity array with
//     one byte per element (1 = set, 0 = null). A null slot holds the zero
//     value of E in the value array.
// So a fixed-width column is `values().data()` with `Len()` elements, and a
// nullable column adds `valid().data()`.
//
// Typed fast paths: `PlainVector<E>::Append(e)`, `Get(i)`, `Set(i, e)`,
// `values()`; `NullableVector<E>::Append(e)`, `AppendNull()`, `Get(i)`,
// `IsSet(i)`, `values()`, `valid()`. They avoid the boxing and the virtual
// call of the `Vector` interface. A typed argument that converts to E picks
// the typed overload; a `Value` argument picks the boxed one.
//
// Programming errors (a value of the wrong kind, an index out of range, a
// negative Extend) throw vt::Panic.
//
// Thread-safety: none. A vector is built and read by one thread at a time;
// concurrent const calls are safe.
#ifndef VT_SDK_DATA_VECTOR_H_
#define VT_SDK_DATA_VECTOR_H_

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/panic.h"
#include "sdk/data/field_type.h"
#include "sdk/data/value.h"

namespace vt::data {

template <class E>
using StorageOf = std::conditional_t<std::is_same_v<E, bool>, uint8_t, E>;

class Vector;

// A handle on one slot of a vector (what `PointerAt` returns): reads and
// writes the slot through the boxed interface. Valid while the vector lives
// and has more than `index()` elements.
class CellRef {
 public:
  CellRef(Vector* v, size_t i) : vector_(v), index_(i) {}
  Value Get() const;
  // Same as Vector::Set(index(), v).
  void Set(const Value& v) const;
  Vector* vector() const { return vector_; }
  size_t index() const { return index_; }

 private:
  Vector* vector_;
  size_t index_;
};

class Vector {
 public:
  virtual ~Vector() = default;
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;

  virtual FieldType Type() const = 0;
  virtual size_t Len() const = 0;
  virtual size_t Cap() const = 0;

  // REQUIRES (for all boxed operations): a plain vector gets exactly its
  // element kind; a nullable vector gets the optional element kind (Append,
  // Insert, Set) or the bare element kind (SetConcrete). An empty optional,
  // or the empty box, stands for null.
  virtual void Append(const Value& v) = 0;
  // The element (plain) or the optional element as stored (nullable).
  // REQUIRES: i < Len() for every indexed operation.
  virtual Value At(size_t i) const = 0;
  // Length becomes 0; capacity is kept.
  virtual void Clear() = 0;
  // (element, true), or (zero value of E, false) for a null slot.
  virtual std::pair<Value, bool> ConcreteAt(size_t i) const = 0;
  // A fresh copy of the slot's value; boxed values are always copies, so
  // this is At(i).
  Value CopyAt(size_t i) const { return At(i); }
  // Removes element i; later elements move down.
  virtual void Delete(size_t i) = 0;
  // Appends n zero (plain) or null (nullable) elements. REQUIRES: n >= 0.
  virtual void Extend(int64_t n) = 0;
  // Ensures room for n more elements without changing the length; n <= 0
  // does nothing. Repeated small calls still grow geometrically.
  virtual void Grow(int64_t n) = 0;
  // i < Len(): inserts before element i; i == Len(): appends.
  // REQUIRES: i <= Len() ("Invalid index; vector length should be greater
  // or equal to that index").
  virtual void Insert(size_t i, const Value& v) = 0;
  // Always false for a plain vector.
  virtual bool NilAt(size_t i) const = 0;
  CellRef PointerAt(size_t i);
  virtual void Set(size_t i, const Value& v) = 0;
  // Stores a bare element (never null).
  virtual void SetConcrete(size_t i, const Value& v) = 0;

  // A deep copy.
  virtual std::unique_ptr<Vector> Clone() const = 0;
  // Appends / stores a copy of src's element j without boxing. src may be
  // the plain or the nullable vector of the same element type.
  // REQUIRES: same element type; a plain destination needs a set source.
  virtual void AppendFrom(const Vector& src, size_t j) = 0;
  virtual void SetFrom(size_t i, const Vector& src, size_t j) = 0;

 protected:
  Vector() = default;
  void CheckIndex(size_t i) const;
  [[noreturn]] void PanicWrongKind(const Value& got, bool concrete) const;
  [[noreturn]] static void PanicInsertIndex();
  [[noreturn]] static void PanicNegativeExtend(int64_t n);
};

template <Element E>
class PlainVector;
template <Element E>
class NullableVector;

namespace internal {
template <class Store>
void GrowStore(Store& s, int64_t n) {
  if (n <= 0) return;
  size_t want = s.size() + static_cast<size_t>(n);
  if (want > s.capacity()) s.reserve(std::max(want, 2 * s.capacity()));
}
}  // namespace internal

template <Element E>
class PlainVector final : public Vector {
 public:
  using Storage = StorageOf<E>;
  static constexpr FieldType kType = ElementTraits<E>::kPlain;

  PlainVector() = default;
  // n zero elements.
  explicit PlainVector(size_t n) : values_(n) {}
  explicit PlainVector(std::vector<Storage> values) : values_(std::move(values)) {}

  // ---- typed fast paths ----
  using Vector::Append;
  using Vector::Set;
  template <class U>
  requires std::convertible_to<U, E> &&
      (!std::same_as<std::remove_cvref_t<U>, Value>)void Append(U&& e) {
    values_.emplace_back(static_cast<Storage>(E(std::forward<U>(e))));
  }
  template <class U>
  requires std::convertible_to<U, E> &&
      (!std::same_as<std::remove_cvref_t<U>, Value>)void Set(size_t i, U&& e) {
    CheckIndex(i);
    values_[i] = static_cast<Storage>(E(std::forward<U>(e)));
  }
  // REQUIRES: i < Len().
  E Get(size_t i) const {
    CheckIndex(i);
    return static_cast<E>(values_[i]);
  }
  std::vector<Storage>& values() { return values_; }
  const std::vector<Storage>& values() const { return values_; }

  // ---- Vector ----
  FieldType Type() const override { return kType; }
  size_t Len() const override { return values_.size(); }
  size_t Cap() const override { return values_.capacity(); }
  void Append(const Value& v) override { values_.emplace_back(Unbox(v)); }
  Value At(size_t i) const override { return Value(std::in_place_type<E>, Get(i)); }
  void Clear() override { values_.clear(); }
  std::pair<Value, bool> ConcreteAt(size_t i) const override { return {At(i), true}; }
  void Delete(size_t i) override {
    CheckIndex(i);
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(i));
  }
  void Extend(int64_t n) override {
    if (n < 0) PanicNegativeExtend(n);
    values_.resize(values_.size() + static_cast<size_t>(n));
  }
  void Grow(int64_t n) override { internal::GrowStore(values_, n); }
  void Insert(size_t i, const Value& v) override {
    if (i > values_.size()) PanicInsertIndex();
    Storage s = Unbox(v);
    values_.insert(values_.begin() + static_cast<ptrdiff_t>(i), std::move(s));
  }
  bool NilAt(size_t i) const override {
    CheckIndex(i);
    return false;
  }
  void Set(size_t i, const Value& v) override {
    CheckIndex(i);
    values_[i] = Unbox(v);
  }
  void SetConcrete(size_t i, const Value& v) override { Set(i, v); }
  std::unique_ptr<Vector> Clone() const override {
    return std::make_unique<PlainVector<E>>(values_);
  }
  void AppendFrom(const Vector& src, size_t j) override;
  void SetFrom(size_t i, const Vector& src, size_t j) override;

 private:
  Storage Unbox(const Value& v) const {
    const E* e = std::get_if<E>(&v);
    if (e == nullptr) PanicWrongKind(v, true);
    return static_cast<Storage>(*e);
  }

  std::vector<Storage> values_;
};

template <Element E>
class NullableVector final : public Vector {
 public:
  using Storage = StorageOf<E>;
  static constexpr FieldType kType = ElementTraits<E>::kNullable;

  NullableVector() = default;
  // n nulls.
  explicit NullableVector(size_t n) : values_(n), valid_(n, 0) {}
  explicit NullableVector(const std::vector<std::optional<E>>& items) {
    values_.reserve(items.size());
    valid_.reserve(items.size());
    for (const auto& o : items) Append(o);
  }

  // ---- typed fast paths ----
  using Vector::Append;
  using Vector::Set;
  template <class U>
  requires std::convertible_to<U, E> &&
      (!std::same_as<std::remove_cvref_t<U>, Value>)void Append(U&& e) {
    values_.emplace_back(static_cast<Storage>(E(std::forward<U>(e))));
    valid_.push_back(1);
  }
  void Append(const std::optional<E>& o) {
    if (o) {
      values_.emplace_back(static_cast<Storage>(*o));
      valid_.push_back(1);
    } else {
      AppendNull();
    }
  }
  void AppendNull() {
    values_.emplace_back();
    valid_.push_back(0);
  }
  template <class U>
  requires std::convertible_to<U, E> &&
      (!std::same_as<std::remove_cvref_t<U>, Value>)void Set(size_t i, U&& e) {
    CheckIndex(i);
    values_[i] = static_cast<Storage>(E(std::forward<U>(e)));
    valid_[i] = 1;
  }
  void SetNull(size_t i) {
    CheckIndex(i);
    values_[i] = Storage{};
    valid_[i] = 0;
  }
  // REQUIRES: i < Len().
  bool IsSet(size_t i) const {
    CheckIndex(i);
    return valid_[i] != 0;
  }
  std::optional<E> Get(size_t i) const {
    CheckIndex(i);
    if (!valid_[i]) return std::nullopt;
    return static_cast<E>(values_[i]);
  }
  // Element values; null slots hold the zero value.
  std::vector<Storage>& values() { return values_; }
  const std::vector<Storage>& values() const { return values_; }
  // One byte per element: 1 set, 0 null. Same length as values().
  std::vector<uint8_t>& valid() { return valid_; }
  const std::vector<uint8_t>& valid() const { return valid_; }

  // ---- Vector ----
  FieldType Type() const override { return kType; }
  size_t Len() const override { return values_.size(); }
  size_t Cap() const override { return values_.capacity(); }
  void Append(const Value& v) override { Append(UnboxOptional(v)); }
  Value At(size_t i) const override { return Value(std::in_place_type<std::optional<E>>, Get(i)); }
  void Clear() override {
    values_.clear();
    valid_.clear();
  }
  std::pair<Value, bool> ConcreteAt(size_t i) const override {
    CheckIndex(i);
    return {Value(std::in_place_type<E>, static_cast<E>(values_[i])), valid_[i] != 0};
  }
  void Delete(size_t i) override {
    CheckIndex(i);
    values_.erase(values_.begin() + static_cast<ptrdiff_t>(i));
    valid_.erase(valid_.begin() + static_cast<ptrdiff_t>(i));
  }
  void Extend(int64_t n) override {
    if (n < 0) PanicNegativeExtend(n);
    values_.resize(values_.size() + static_cast<size_t>(n));
    valid_.resize(valid_.size() + static_cast<size_t>(n), 0);
  }
  void Grow(int64_t n) override {
    internal::GrowStore(values_, n);
    internal::GrowStore(valid_, n);
  }
  void Insert(size_t i, const Value& v) override {
    if (i > values_.size()) PanicInsertIndex();
    std::optional<E> o = UnboxOptional(v);
    auto at = static_cast<ptrdiff_t>(i);
    values_.insert(values_.begin() + at, o ? static_cast<Storage>(*o) : Storage{});
    valid_.insert(valid_.begin() + at, o ? 1 : 0);
  }
  bool NilAt(size_t i) const override { return !IsSet(i); }
  void Set(size_t i, const Value& v) override {
    CheckIndex(i);
    std::optional<E> o = UnboxOptional(v);
    values_[i] = o ? static_cast<Storage>(*o) : Storage{};
    valid_[i] = o ? 1 : 0;
  }
  void SetConcrete(size_t i, const Value& v) override {
    CheckIndex(i);
    const E* e = std::get_if<E>(&v);
    if (e == nullptr) PanicWrongKind(v, true);
    values_[i] = static_cast<Storage>(*e);
    valid_[i] = 1;
  }
  std::unique_ptr<Vector> Clone() const override {
    auto c = std::make_unique<NullableVector<E>>();
    c->values_ = values_;
    c->valid_ = valid_;
    return c;
  }
  void AppendFrom(const Vector& src, size_t j) override;
  void SetFrom(size_t i, const Vector& src, size_t j) override;

 private:
  // The empty box is accepted as null too (GetMissing gives it for null
  // fills).
  std::optional<E> UnboxOptional(const Value& v) const {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    const auto* o = std::get_if<std::optional<E>>(&v);
    if (o == nullptr) PanicWrongKind(v, false);
    return *o;
  }

  std::vector<Storage> values_;
  std::vector<uint8_t> valid_;
};

template <Element E>
void PlainVector<E>::AppendFrom(const Vector& src, size_t j) {
  if (src.Type() == kType) {
    const auto& s = static_cast<const PlainVector<E>&>(src);
    s.CheckIndex(j);
    values_.push_back(s.values_[j]);
    return;
  }
  if (src.Type() != ElementTraits<E>::kNullable)
    PanicF("AppendFrom: %s vector from %s vector", ToString(kType), ToString(src.Type()));
  std::optional<E> o = static_cast<const NullableVector<E>&>(src).Get(j);
  if (!o) PanicF("AppendFrom: null element %d into %s vector", j, ToString(kType));
  Append(*o);
}

template <Element E>
void PlainVector<E>::SetFrom(size_t i, const Vector& src, size_t j) {
  CheckIndex(i);
  if (src.Type() == kType) {
    const auto& s = static_cast<const PlainVector<E>&>(src);
    s.CheckIndex(j);
    values_[i] = s.values_[j];
    return;
  }
  if (src.Type() != ElementTraits<E>::kNullable)
    PanicF("SetFrom: %s vector from %s vector", ToString(kType), ToString(src.Type()));
  std::optional<E> o = static_cast<const NullableVector<E>&>(src).Get(j);
  if (!o) PanicF("SetFrom: null element %d into %s vector", j, ToString(kType));
  values_[i] = static_cast<Storage>(*o);
}

template <Element E>
void NullableVector<E>::AppendFrom(const Vector& src, size_t j) {
  if (src.Type() == kType) {
    Append(static_cast<const NullableVector<E>&>(src).Get(j));
    return;
  }
  if (src.Type() != ElementTraits<E>::kPlain)
    PanicF("AppendFrom: %s vector from %s vector", ToString(kType), ToString(src.Type()));
  Append(static_cast<const PlainVector<E>&>(src).Get(j));
}

template <Element E>
void NullableVector<E>::SetFrom(size_t i, const Vector& src, size_t j) {
  CheckIndex(i);
  if (src.Type() == kType) {
    const auto& s = static_cast<const NullableVector<E>&>(src);
    s.CheckIndex(j);
    values_[i] = s.values_[j];
    valid_[i] = s.valid_[j];
    return;
  }
  if (src.Type() != ElementTraits<E>::kPlain)
    PanicF("SetFrom: %s vector from %s vector", ToString(kType), ToString(src.Type()));
  values_[i] = static_cast<Storage>(static_cast<const PlainVector<E>&>(src).Get(j));
  valid_[i] = 1;
}

// VectorFor<E> is PlainVector<E>; VectorFor<std::optional<E>> is
// NullableVector<E>.
template <class V>
struct VectorForImpl;
template <Element E>
struct VectorForImpl<E> {
  using type = PlainVector<E>;
};
template <Element E>
struct VectorForImpl<std::optional<E>> {
  using type = NullableVector<E>;
};
template <class V>
using VectorFor = typename VectorForImpl<V>::type;

// A new vector of type t with n zero (plain) or null (nullable) elements.
// REQUIRES: IsValid(t); panics with "unsupported FieldType" otherwise.
std::unique_ptr<Vector> NewVector(FieldType t, size_t n);

}  // namespace vt::data

#endif  // VT_SDK_DATA_VECTOR_H_
