/*
 * Builds the messages for input of the wrong type or form. The error functions fill fixed
 * sentences through Errorf, and the two for types pass the type name through JsonTypePhrase for
 * its article.
 */
#include "core/input_error.h"

#include "core/format.h"

namespace vt {

// "bool" is spelled out as a boolean; names not listed here get "a", whatever their first letter.
std::string JsonTypePhrase(std::string_view type_name) {
  if (type_name == "null") return "null";
  if (type_name == "bool") return "a boolean";
  if (type_name == "object" || type_name == "array") return "an " + std::string(type_name);
  return "a " + std::string(type_name);
}

Error FieldTypeError(std::string_view field, std::string_view expected, std::string_view got_type) {
  return Errorf("invalid value for %s: expected %s, got %s", Quote(field), expected,
                JsonTypePhrase(got_type));
}

Error ValueTypeError(std::string_view what, std::string_view expected, std::string_view got_type) {
  return Errorf("invalid %s: expected %s, got %s", what, expected, JsonTypePhrase(got_type));
}

Error NumberSyntaxError(std::string_view text) { return Errorf("invalid number %s", Quote(text)); }

Error NumberRangeError(std::string_view text) {
  return Errorf("number %s is out of range", Quote(text));
}

}  // namespace vt
