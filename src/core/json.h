// JSON reading and writing.
//
// Reading: `JsonDocument` parses a text (simdjson) and owns the result;
// `JsonValue` is a cheap view into it, valid while the document lives.
// Member look-up follows the rule for JSON the system reads: the exact
// member name first, else a case-insensitive match; unknown members are
// simply not looked at.
//
// Writing: `JsonWriter` appends compact JSON to a string with the exact
// escaping and number forms the system's wire formats fix.
//
// Thread-safety: a JsonDocument may be read from several threads at once;
// a JsonWriter belongs to one thread.
#ifndef VT_CORE_JSON_H_
#define VT_CORE_JSON_H_

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vt {

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

class JsonValue {
 public:
  JsonValue() = default;
  explicit JsonValue(simdjson::dom::element e) : e_(e), valid_(true) {}

  bool valid() const { return valid_; }
  JsonType type() const;
  bool IsNull() const { return type() == JsonType::kNull; }
  bool IsObject() const { return type() == JsonType::kObject; }
  bool IsArray() const { return type() == JsonType::kArray; }
  bool IsString() const { return type() == JsonType::kString; }
  bool IsNumber() const { return type() == JsonType::kNumber; }
  bool IsBool() const { return type() == JsonType::kBool; }
  // Type name for messages: "null", "bool", "number", "string", "array", "object".
  std::string_view TypeName() const;

  // Typed access; a value of another JSON type gives an error.
  Result<std::string_view> GetString() const;
  Result<bool> GetBool() const;
  Result<double> GetDouble() const;
  Result<int64_t> GetInt64() const;
  Result<uint64_t> GetUint64() const;

  // Lenient access for settings: the zero value when absent or of another type.
  std::string StringOr(std::string_view def = {}) const;
  bool BoolOr(bool def = false) const;
  double DoubleOr(double def = 0) const;
  int64_t Int64Or(int64_t def = 0) const;

  // Member of an object: exact name first, else case-insensitive. Invalid
  // (`!valid()`) when absent or when this is not an object.
  JsonValue Get(std::string_view key) const;
  JsonValue operator[](std::string_view key) const { return Get(key); }

  // Array elements / object members, in document order.
  std::vector<JsonValue> Elements() const;
  std::vector<std::pair<std::string_view, JsonValue>> Members() const;
  size_t Size() const;

  // Compact JSON text of this value.
  std::string ToJson() const;

  simdjson::dom::element raw() const { return e_; }

 private:
  simdjson::dom::element e_;
  bool valid_ = false;
};

class JsonDocument {
 public:
  // Parses `text`; a malformed text gives an error naming the problem.
  static Result<JsonDocument> Parse(std::string_view text);
  JsonValue root() const { return root_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
  JsonValue root_;
};

// Case-insensitive ASCII comparison.
bool EqualFold(std::string_view a, std::string_view b);

// How strings are escaped by the writer.
enum class JsonEscape {
  // Go's encoding/json: quote, backslash and control characters, plus <, >,
  // &, U+2028, U+2029 as \u escapes; invalid UTF-8 becomes \ufffd.
  kHtml,
  // Only what JSON requires: quote, backslash and control characters.
  kMinimal,
};

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(size_t reserve) { out_.reserve(reserve); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key, JsonEscape esc = JsonEscape::kHtml);
  JsonWriter& String(std::string_view s, JsonEscape esc = JsonEscape::kHtml);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  // Go's float form (FormatFloatJSON). REQUIRES: v is finite.
  JsonWriter& Double(double v);
  JsonWriter& Float(float v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Writes `json` as it stands (must be valid JSON).
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }
  std::string* mutable_str() { return &out_; }

 private:
  void Sep();
  std::string out_;
  // One bit per open container: set when the next item needs a comma.
  std::vector<bool> need_comma_;
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape esc = JsonEscape::kHtml);

}  // namespace vt

#endif  // VT_CORE_JSON_H_
