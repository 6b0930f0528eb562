// FieldConverter: turns a database value into the value stored in a field
// of a fixed output type (used by the rows-to-frames conversion).
//
// Thread-safety: the predefined converters are stateless and may be used
// from any thread.
#ifndef VT_SDK_DATA_FIELD_CONVERTER_H_
#define VT_SDK_DATA_FIELD_CONVERTER_H_

#include <functional>

#include "core/error.h"
#include "sdk/data/field_type.h"
#include "sdk/data/value.h"

namespace vt::data {

using FieldConverterFunc = std::function<Result<Value>(const Value&)>;

struct FieldConverter {
  FieldType output_field_type = FieldType::kUnknown;
  FieldConverterFunc converter;
};

// Any value to *string: null (the empty box or an empty optional) stays
// null, a string stays as it is, anything else becomes its "%v" text.
const FieldConverter& AsStringFieldConverter();

// Byte array to *string. Byte arrays travel as string values (plain or
// optional); null stays null; anything else fails with
// "expected string input but got type <type> for value \"<value>\"".
const FieldConverter& ByteSliceToNullableStringConverter();

}  // namespace vt::data

#endif  // VT_SDK_DATA_FIELD_CONVERTER_H_
