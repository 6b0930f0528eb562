/*
 * Reads JSON through simdjson and writes it by appending to a string. Parse respells the numbers
 * that simdjson would read otherwise, then keeps the parser beside the root value, because
 * JsonValues and the string views they return point into the parser's memory. The getters check
 * the type and report a mismatch as an error; the Or forms replace such an error with a default.
 * JsonWriter emits text as it is called, leaves commas to Sep and escapes strings through
 * AppendJsonString.
 */
#include "core/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/format.h"
#include "core/input_error.h"
#include "core/text.h"

namespace vt {

namespace {

// Number literals that simdjson's document parser reads otherwise than JSON
// readers (Go's, JavaScript's) do, respelled with a ".0" so that they are
// read as doubles:
//   * -0, which the parser reads as the integer 0 and so loses its sign;
//   * with `big_integers`, integers outside the 64-bit ranges (below
//     INT64_MIN, above UINT64_MAX), which the parser turns away although
//     JSON allows them (a float64 of 2^64 is written "18446744073709551616").
// The respelled text, or nothing when no literal needed it.
std::optional<std::string> SpellNumbers(std::string_view text, bool big_integers) {
  if (!big_integers && text.find("-0") == std::string_view::npos) return std::nullopt;
  auto too_big = [](std::string_view digits, bool negative) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // At equal length, text order is numeric order: 18446744073709551616 has as many digits as the
    // limit and differs in the last, 6 against 5, so it is too big. The negative limit is the
    // magnitude of INT64_MIN, which itself still fits.
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
  };
  std::string out;
  bool in_string = false;
  // End of the part of `text` already in `out`; 0 means that nothing was respelled.
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    // A number token: its integer digits, then whatever else it has.
    const bool negative = c == '-';
    size_t start = negative ? i + 1 : i, end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    bool plain = end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    size_t stop = end;
    // Runs to the end of the whole token, exponent and sign included; otherwise the -0 in 1e-0
    // would be taken for a number of its own.
    while (stop < text.size() && (std::isalnum(static_cast<unsigned char>(text[stop])) ||
                                  text[stop] == '.' || text[stop] == '+' || text[stop] == '-')) {
      ++stop;
    }
    const std::string_view digits = text.substr(start, end - start);
    if (plain && !digits.empty() &&
        ((negative && digits == "0") || (big_integers && too_big(digits, negative)))) {
      // [-0] becomes [-0.0]: the text up to the last integer digit is copied and ".0" added.
      out.append(text.substr(copied, end - copied));
      out.append(".0");
      copied = end;
    }
    i = stop - 1;
  }
  if (copied == 0) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// An integer getter's fallback for -0, which Parse turned into a double.
bool IsNegativeZero(simdjson::dom::element e) {
  double d;
  return e.is_double() && !e.get_double().get(d) && d == 0 && std::signbit(d);
}

}  // namespace

using simdjson::dom::element_type;

JsonType JsonValue::type() const {
  // A missing member or a default-made value reads as null, so lookups can be chained without
  // checks in between.
  if (!valid_) return JsonType::kNull;
  switch (e_.type()) {
    case element_type::ARRAY:
      return JsonType::kArray;
    case element_type::OBJECT:
      return JsonType::kObject;
    case element_type::STRING:
      return JsonType::kString;
    case element_type::BOOL:
      return JsonType::kBool;
    case element_type::NULL_VALUE:
      return JsonType::kNull;
    default:
      return JsonType::kNumber;
  }
}

std::string_view JsonValue::TypeName() const {
  switch (type()) {
    case JsonType::kNull:
      return "null";
    case JsonType::kBool:
      return "bool";
    case JsonType::kNumber:
      return "number";
    case JsonType::kString:
      return "string";
    case JsonType::kArray:
      return "array";
    case JsonType::kObject:
      return "object";
  }
  return "";
}

namespace {
Error TypeError(const JsonValue& v, std::string_view want) {
  return ValueTypeError("JSON value", want, v.TypeName());
}
}  // namespace

Result<std::string_view> JsonValue::GetString() const {
  if (!IsString()) return TypeError(*this, "a string");
  // The type was just checked, so the unchecked access is valid. The view must not outlive the
  // document.
  return std::string_view(e_.get_string().value_unsafe());
}

Result<bool> JsonValue::GetBool() const {
  if (!IsBool()) return TypeError(*this, "a boolean");
  return e_.get_bool().value_unsafe();
}

Result<double> JsonValue::GetDouble() const {
  if (!IsNumber()) return TypeError(*this, "a number");
  double d;
  // Integers are converted, so 5 reads as 5.0; above 2^53 the result may be rounded.
  if (e_.get_double().get(d)) return TypeError(*this, "a number");
  return d;
}

Result<int64_t> JsonValue::GetInt64() const {
  if (!IsNumber()) return TypeError(*this, "a 64-bit whole number");
  int64_t i;
  // Fractions, values beyond the int64_t range and whole numbers written as doubles, such as 1.0,
  // fail here. So does -0, a double since Parse, but it is given back as 0.
  if (e_.get_int64().get(i)) {
    if (IsNegativeZero(e_)) return int64_t{0};
    return Errorf("invalid JSON value: expected a 64-bit whole number, got %s", ToJson());
  }
  return i;
}

Result<uint64_t> JsonValue::GetUint64() const {
  if (!IsNumber()) return TypeError(*this, "a 64-bit whole number of at least 0");
  uint64_t u;
  if (e_.get_uint64().get(u)) {
    if (IsNegativeZero(e_)) return uint64_t{0};
    return Errorf("invalid JSON value: expected a 64-bit whole number of at least 0, got %s",
                  ToJson());
  }
  return u;
}

// A missing value, null or another type gives the default; the result is a copy and does not
// depend on the document.
std::string JsonValue::StringOr(std::string_view def) const {
  auto r = GetString();
  return std::string(r.ok() ? *r : def);
}
bool JsonValue::BoolOr(bool def) const {
  auto r = GetBool();
  return r.ok() ? *r : def;
}
double JsonValue::DoubleOr(double def) const {
  auto r = GetDouble();
  return r.ok() ? *r : def;
}
int64_t JsonValue::Int64Or(int64_t def) const {
  auto r = GetInt64();
  return r.ok() ? *r : def;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

JsonValue JsonValue::Get(std::string_view key) const {
  if (!IsObject()) return JsonValue();
  simdjson::dom::object obj = e_.get_object().value_unsafe();
  // The last of several equal names wins, as when decoding into a record.
  std::optional<simdjson::dom::element> exact, folded;
  for (auto field : obj) {
    // An exact name wins over one that differs in case, wherever the two stand: with
    // {"a":1,"A":2}, Get("a") gives 1.
    if (field.key == key) {
      exact = field.value;
    } else if (!exact && EqualFold(field.key, key)) {
      folded = field.value;
    }
  }
  if (exact) return JsonValue(*exact);
  if (folded) return JsonValue(*folded);
  return JsonValue();
}

std::vector<JsonValue> JsonValue::Elements() const {
  std::vector<JsonValue> out;
  if (!IsArray()) return out;
  // Keep the array in a named variable: a range-for over the temporary
  // result's value_unsafe() would iterate a dangling reference.
  simdjson::dom::array arr = e_.get_array().value_unsafe();
  for (auto el : arr) out.emplace_back(el);
  return out;
}

std::vector<std::pair<std::string_view, JsonValue>> JsonValue::Members() const {
  std::vector<std::pair<std::string_view, JsonValue>> out;
  if (!IsObject()) return out;
  simdjson::dom::object obj = e_.get_object().value_unsafe();
  // Keeps the document's order and repeated names, unlike Get, which picks one.
  for (auto field : obj) out.emplace_back(field.key, JsonValue(field.value));
  return out;
}

size_t JsonValue::Size() const {
  if (IsArray()) return e_.get_array().value_unsafe().size();
  if (IsObject()) return e_.get_object().value_unsafe().size();
  return 0;
}

std::string JsonValue::ToJson() const {
  if (!valid_) return "null";
  return simdjson::to_string(e_);
}

Result<JsonDocument> JsonDocument::Parse(std::string_view text) {
  JsonDocument doc;
  // On the heap, the parser keeps its address when the document is moved, and the values pointing
  // into it stay valid.
  doc.parser_ = std::make_unique<simdjson::dom::parser>();
  std::optional<std::string> spelled = SpellNumbers(text, /*big_integers=*/false);
  if (spelled) text = *spelled;
  // An empty view may carry a null pointer, which the parser would hand to
  // memcpy (undefined even for zero bytes).
  if (text.data() == nullptr) text = std::string_view("", 0);
  simdjson::dom::element root;
  // The parser copies the text into its own padded buffer.
  auto err = doc.parser_->parse(text.data(), text.size(), true).get(root);
  // The wider respelling is tried just after a number error, which spares other texts the scan.
  // `text` may view `spelled`, so the new text is built in `wide` first; after the move `text`
  // must not be read.
  if (err == simdjson::NUMBER_ERROR) {
    if (std::optional<std::string> wide = SpellNumbers(text, /*big_integers=*/true)) {
      spelled = std::move(wide);
      err = doc.parser_->parse(spelled->data(), spelled->size(), true).get(root);
    }
  }
  if (err) {
    return Errorf("invalid JSON: %s", simdjson::error_message(err));
  }
  doc.root_ = JsonValue(root);
  return doc;
}

namespace {

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscape esc) {
  const bool html = esc == JsonEscape::kHtml;
  out.push_back('"');
  // Start of the run not yet copied. Plain bytes only move `i`; the run is copied in one piece
  // when an escape or the end comes.
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain =
          c >= 0x20 && c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    // Without HTML mode, bytes from 0x80 up are copied as they are, even when they are not valid
    // UTF-8.
    if (!html) {
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t n = DecodeUtf8Rune(s, i, &r);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.substr(start, i - start));
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Runs before a key or value is written. need_comma_ has one flag per open container: in
// {"a":1,"b":2} the first key finds false and sets it, the value 1 follows a key and takes no
// comma, and the second key finds true and writes one. At the top level no comma is written.
void JsonWriter::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!need_comma_.empty()) {
    if (need_comma_.back()) out_.push_back(',');
    need_comma_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  // Sep must come before the push, so that the comma is judged by the enclosing container.
  Sep();
  out_.push_back('{');
  need_comma_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndObject() {
  // Needs an open container: pop_back on an empty vector is undefined.
  need_comma_.pop_back();
  out_.push_back('}');
  return *this;
}
JsonWriter& JsonWriter::BeginArray() {
  Sep();
  out_.push_back('[');
  need_comma_.push_back(false);
  return *this;
}
JsonWriter& JsonWriter::EndArray() {
  need_comma_.pop_back();
  out_.push_back(']');
  return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key, JsonEscape esc) {
  Sep();
  AppendJsonString(out_, key, esc);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}
JsonWriter& JsonWriter::String(std::string_view s, JsonEscape esc) {
  Sep();
  AppendJsonString(out_, s, esc);
  return *this;
}
JsonWriter& JsonWriter::Int(int64_t v) {
  Sep();
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::Uint(uint64_t v) {
  Sep();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}
JsonWriter& JsonWriter::Double(double v) {
  Sep();
  // v must be finite; JSON has no text for NaN or infinities.
  out_ += FormatFloatJSON(v, 64);
  return *this;
}
JsonWriter& JsonWriter::Float(float v) {
  Sep();
  out_ += FormatFloatJSON(v, 32);
  return *this;
}
JsonWriter& JsonWriter::Bool(bool v) {
  Sep();
  out_ += v ? "true" : "false";
  return *this;
}
JsonWriter& JsonWriter::Null() {
  Sep();
  out_ += "null";
  return *this;
}
JsonWriter& JsonWriter::Raw(std::string_view json) {
  Sep();
  // Copied unchecked: the caller must pass one complete JSON value.
  out_.append(json);
  return *this;
}

}  // namespace vt
