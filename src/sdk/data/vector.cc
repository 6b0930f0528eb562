/*
 * Holds the parts of the column code that need no element type: slot handles, the panics shared by
 * the vector templates, and the factory that turns a runtime FieldType into a concrete vector.
 */
#include "sdk/data/vector.h"

#include "core/format.h"

namespace vt::data {

// The handle keeps only a pointer and an index, so the bounds are checked again on each access.
Value CellRef::Get() const { return vector_->At(index_); }
void CellRef::Set(const Value& v) const { vector_->Set(index_, v); }

CellRef Vector::PointerAt(size_t i) {
  CheckIndex(i);
  return CellRef(this, i);
}

void Vector::CheckIndex(size_t i) const {
  if (i >= Len()) PanicF("index out of range [%d] with length %d", i, Len());
}

void Vector::PanicWrongKind(const Value& got, bool concrete) const {
  FieldType want = concrete ? NonNullableType(Type()) : Type();
  PanicF("interface conversion: value is %s, not %s", ValueTypeName(got), ItemTypeString(want));
}

void Vector::PanicInsertIndex() {
  throw Panic("Invalid index; vector length should be greater or equal to that index");
}

void Vector::PanicNegativeExtend(int64_t n) {
  PanicF("cannot extend vector by a negative count %d", n);
}

// Validity is tested before the type is dispatched on; nullability then picks the template and the
// visitor's tag its element type.
std::unique_ptr<Vector> NewVector(FieldType t, size_t n) {
  if (!IsValid(t)) throw Panic("unsupported FieldType");
  bool nullable = IsNullable(t);
  return VisitElementType(t, [&](auto tag) -> std::unique_ptr<Vector> {
    using E = typename decltype(tag)::type;
    if (nullable) return std::make_unique<NullableVector<E>>(n);
    return std::make_unique<PlainVector<E>>(n);
  });
}

}  // namespace vt::data
