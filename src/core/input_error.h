// Error texts for input of the wrong type or form (settings, queries, host
// configuration), worded for the person who wrote the input: what is wrong,
// which field, what was expected. One wording across the code base, so that
// every such message reads alike:
//
//   invalid value for "intervalMs": expected a number, got a string
//   invalid query: expected an object, got an array
//   invalid number "1,5"
//
// Thread-safety: pure functions.
#ifndef VT_CORE_INPUT_ERROR_H_
#define VT_CORE_INPUT_ERROR_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt {

// A JSON type name (JsonValue::TypeName) with its article: "a string",
// "an object", "a boolean", "null".
std::string JsonTypePhrase(std::string_view type_name);

// invalid value for "<field>": expected <expected>, got <JsonTypePhrase(got_type)>
// `expected` is a phrase such as "a string" or "a list of numbers".
Error FieldTypeError(std::string_view field, std::string_view expected, std::string_view got_type);

// invalid <what>: expected <expected>, got <JsonTypePhrase(got_type)>
// For a whole value without a field name, such as "settings" or "query".
Error ValueTypeError(std::string_view what, std::string_view expected, std::string_view got_type);

// invalid number "<text>" / number "<text>" is out of range
Error NumberSyntaxError(std::string_view text);
Error NumberRangeError(std::string_view text);

}  // namespace vt

#endif  // VT_CORE_INPUT_ERROR_H_
