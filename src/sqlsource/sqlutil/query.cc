/*
 * Turns the JSON of a data query into a Query, and edits or reads the smaller JSON texts that
 * travel with it. GetQuery runs DecodeQuery first and copies the request's own fields once that
 * has succeeded, so a failure returns just the wrapped error. Values are decoded from the parsed
 * document, but connectionArgs is cut from the source text by the small scanner at the top, which
 * keeps its bytes as sent. ApplyHeaders later rewrites that text in the Query, and ParseOptions
 * wraps DecodeStringMap for option maps.
 */
#include "sqlsource/sqlutil/query.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/error_source.h"
#include "core/format.h"
#include "core/input_error.h"
#include "core/text.h"
#include "sdk/log/log.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlutil {

namespace {

// Must equal the highest FormatQueryOption value, because DecodeFormat casts any number up to it.
constexpr uint64_t kMaxFormat = 4;

// Index of a member: the exact name first, else a case-insensitive match.
int FindMember(const std::vector<std::pair<std::string_view, JsonValue>>& members,
               std::string_view name) {
  // The exact pass has to cover all members before the loose one starts: with RAWSQL placed before
  // rawSql, a single mixed pass would pick the wrong member.
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (EqualFold(members[i].first, name)) return static_cast<int>(i);
  }
  return -1;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// End of the string starting at s[i] == '"'.
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the character after it, so an escaped quote does not end the string.
  // Unterminated text gives the end of the input.
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the value starting at s[i].
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because the text has already parsed
    // as valid JSON. Strings are jumped over whole, so a bracket inside quotes does not change the
    // depth.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark, so they end at a comma, a closing bracket
  // or a blank.
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

Result<data::FillMissing> DecodeFill(const JsonValue& v) {
  if (!v.IsObject()) return FieldTypeError("fillMode", "an object", v.TypeName());
  data::FillMissing fill;
  JsonValue mode = v.Get("Mode");
  // A missing or null Mode or Value leaves the default of data::FillMissing in place.
  if (mode.valid() && !mode.IsNull()) {
    auto m = mode.GetInt64();
    if (!m.ok()) {
      return mode.IsNumber()
                 ? Errorf("invalid value for \"fillMode.Mode\": expected a whole number, got %s",
                          mode.ToJson())
                 : FieldTypeError("fillMode.Mode", "a whole number", mode.TypeName());
    }
    fill.mode = static_cast<data::FillMode>(*m);
  }
  JsonValue value = v.Get("Value");
  if (value.valid() && !value.IsNull()) {
    auto d = value.GetDouble();
    if (!d.ok()) return FieldTypeError("fillMode.Value", "a number", value.TypeName());
    fill.value = *d;
  }
  return fill;
}

Result<std::string> DecodeString(const JsonValue& v, std::string_view field) {
  // Null is treated as an empty string, while any other non-string is an error that names the
  // field.
  if (v.IsNull()) return std::string();
  auto s = v.GetString();
  if (!s.ok()) return FieldTypeError(field, "a string", v.TypeName());
  return std::string(*s);
}

}  // namespace

// Walks the object once, jumping over each key and cutting out its value without outer blanks:
// {"a": [1, 2] ,"b":3} gives "[1, 2]" and "3". Repeated keys each keep their own entry, so
// positions match the order in the text. The views point into the caller's buffer, which must
// outlive them.
std::vector<std::string_view> RawMemberValues(std::string_view json) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(json, 0);
  if (i >= json.size() || json[i] != '{') return out;
  i = SkipSpace(json, i + 1);
  while (i < json.size() && json[i] == '"') {
    i = SkipSpace(json, SkipString(json, i));
    if (i >= json.size() || json[i] != ':') break;
    i = SkipSpace(json, i + 1);
    size_t end = SkipValue(json, i);
    out.push_back(json.substr(i, end - i));
    i = SkipSpace(json, end);
    if (i < json.size() && json[i] == ',') i = SkipSpace(json, i + 1);
  }
  return out;
}

Result<FormatQueryOption> DecodeFormat(const JsonValue& v) {
  if (!v.valid() || v.IsNull()) return FormatQueryOption::kTimeSeries;
  if (v.IsNumber()) {
    auto u = v.GetUint64();
    // Numbers that do not fit an unsigned integer, such as -1, fail here and get the whole-number
    // message below; 7 does fit and is reported against the maximum instead.
    if (u.ok()) {
      if (*u > kMaxFormat) return Errorf("invalid format value: %d (max: %d)", *u, kMaxFormat);
      return static_cast<FormatQueryOption>(*u);
    }
  }
  if (v.IsNumber()) {
    return Errorf("invalid format value: %s (expected a whole number from 0 to %d)", v.ToJson(),
                  kMaxFormat);
  }
  if (!v.IsString()) {
    return FieldTypeError("format", "a format name or a number", v.TypeName());
  }
  std::string s = ToLower(TrimSpace(*v.GetString()));
  if (s.empty() || s == "0" || s == "timeseries") return FormatQueryOption::kTimeSeries;
  if (s == "1" || s == "table") return FormatQueryOption::kTable;
  if (s == "2" || s == "logs") return FormatQueryOption::kLogs;
  if (s == "3" || s == "traces") return FormatQueryOption::kTrace;
  if (s == "4" || s == "multi") return FormatQueryOption::kMulti;
  return Errorf("invalid format value: %s", s);
}

namespace {

// Fills q member by member and stops at the first bad one, so q may be half filled after an error.
// A null document succeeds with q untouched and without calling extra, which runs last, after all
// the model's members have decoded.
Error DecodeQuery(std::string_view text, Query* q, const ExtraMembers& extra) {
  if (TrimSpace(text).empty())
    return Error::New("invalid query: expected a JSON object, got no text");
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(text));
  JsonValue root = doc.root();
  if (root.IsNull()) return nullptr;
  if (!root.IsObject()) {
    return ValueTypeError("query", "an object", root.TypeName());
  }
  auto members = root.Members();
  // A name that is not found gives a default JsonValue, which the valid() tests below filter out,
  // so the Query keeps its initial value for that member.
  auto member = [&](std::string_view name) {
    int i = FindMember(members, name);
    return i < 0 ? JsonValue() : members[static_cast<size_t>(i)].second;
  };
  if (JsonValue v = member("rawSql"); v.valid()) {
    VT_ASSIGN_OR_RETURN(q->RawSQL, DecodeString(v, "rawSql"));
  }
  if (JsonValue v = member("format"); v.valid()) {
    VT_ASSIGN_OR_RETURN(q->Format, DecodeFormat(v));
  }
  // The index found among the parsed members is reused on the raw values, so both lists must be in
  // the same order and count repeated keys alike. The size check guards the access if the lists
  // differ in length.
  if (int i = FindMember(members, "connectionArgs"); i >= 0) {
    std::vector<std::string_view> raw = RawMemberValues(text);
    if (static_cast<size_t>(i) < raw.size()) q->ConnectionArgs = std::string(raw[i]);
  }
  if (JsonValue v = member("fillMode"); v.valid() && !v.IsNull()) {
    VT_ASSIGN_OR_RETURN(q->FillMissing, DecodeFill(v));
  }
  if (JsonValue v = member("schema"); v.valid()) {
    VT_ASSIGN_OR_RETURN(q->Schema, DecodeString(v, "schema"));
  }
  if (JsonValue v = member("table"); v.valid()) {
    VT_ASSIGN_OR_RETURN(q->Table, DecodeString(v, "table"));
  }
  if (JsonValue v = member("column"); v.valid()) {
    VT_ASSIGN_OR_RETURN(q->Column, DecodeString(v, "column"));
  }
  if (extra) extra(root);
  return nullptr;
}

}  // namespace

Result<Query> GetQuery(const backend::DataQuery& dq) { return GetQuery(dq, nullptr); }

Result<Query> GetQuery(const backend::DataQuery& dq, const ExtraMembers& extra) {
  Query q;
  // ErrQueryJSON and the cause are both wrapped, so callers can test for either with Is.
  if (Error err = DecodeQuery(dq.JSON, &q, extra)) {
    return DownstreamError(Errorf("%w: %w", ErrQueryJSON, err));
  }
  q.RefID = dq.RefID;
  // The host's interval in milliseconds, clamped to the nanosecond range.
  constexpr int64_t kMaxMs = std::numeric_limits<int64_t>::max() / 1'000'000;
  // The clamp must come before the change of unit, which multiplies by 1,000,000: 9223372036854 ms
  // is the largest count that still fits in int64 nanoseconds, and a larger one would overflow.
  q.Interval = std::chrono::milliseconds(std::clamp<int64_t>(dq.Interval.count(), -kMaxMs, kMaxMs));
  q.TimeRange = dq.TimeRange;
  q.MaxDataPoints = dq.MaxDataPoints;
  return q;
}

Query WithSQL(const Query& q, std::string sql) {
  Query out = q;
  out.RawSQL = std::move(sql);
  return out;
}

std::shared_ptr<data::Frame> ErrorFrameFromQuery(const Query& q) {
  auto frame = std::make_shared<data::Frame>(q.RefID);
  frame->meta = std::make_shared<data::FrameMeta>();
  frame->meta->executed_query_string = q.RawSQL;
  return frame;
}

// Works in two ways. If the arguments look like an object and the quoted key occurs nowhere in
// them, the new member is spliced in as text and the existing bytes stay as they are. Otherwise
// the arguments are parsed and rebuilt, and a parse failure or a non-object logs a warning and
// returns before q is written.
void ApplyHeaders(Query* q, const backend::HeaderMap& headers) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [name, values] : headers) {
    w.Key(name).BeginArray();
    for (const auto& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
  const std::string encoded = w.Take();
  const std::string quoted_key = "\"" + std::string(kHeadersKey) + "\"";

  std::string_view args = TrimSpace(q->ConnectionArgs);
  if (args.empty()) args = "{}";
  // The search covers the whole text, not just top-level names, so the key text inside a nested
  // object also leads to the slower path. That path copes with both cases.
  if (args.size() >= 2 && args.front() == '{' && args.back() == '}' &&
      args.find(quoted_key) == std::string_view::npos) {
    // Blanks inside the braces are trimmed, so {"a": 1 } continues right after the 1. The comma is
    // left out for an empty object, where it would make the JSON invalid.
    std::string_view content = TrimSpace(args.substr(1, args.size() - 2));
    std::string out = "{";
    out.append(content);
    if (!content.empty()) out += ",";
    out += quoted_key + ":" + encoded + "}";
    q->ConnectionArgs = std::move(out);
    return;
  }

  auto warn = [](const Error& err) {
    log::Default().Warn(Sprintf("Failed to apply headers: %s", err.Message()));
  };
  std::string source = q->ConnectionArgs.empty() ? "{}" : q->ConnectionArgs;
  auto doc = JsonDocument::Parse(source);
  if (!doc.ok()) return warn(doc.error());
  if (!doc->root().IsObject()) {
    return warn(ValueTypeError("connection arguments", "an object", doc->root().TypeName()));
  }
  // The map holds each name once and iterates in sorted order. The header entry is set after the
  // copy so that it replaces an older one.
  std::map<std::string, std::string> members;
  for (const auto& [k, v] : doc->root().Members()) members[std::string(k)] = v.ToJson();
  members[std::string(kHeadersKey)] = encoded;
  JsonWriter out;
  out.BeginObject();
  for (const auto& [k, v] : members) out.Key(k).Raw(v);
  out.EndObject();
  q->ConnectionArgs = out.Take();
}

Result<Options> DecodeStringMap(std::string_view raw_json) {
  Options opts;
  auto doc = JsonDocument::Parse(raw_json);
  if (!doc.ok()) return doc.error();
  JsonValue root = doc->root();
  if (root.IsNull()) return opts;
  if (!root.IsObject()) {
    return ValueTypeError("options", "an object of strings", root.TypeName());
  }
  for (const auto& [k, v] : root.Members()) {
    // A null value is kept as an empty string rather than dropped, so the key is still present in
    // the result.
    if (v.IsNull()) {
      opts[std::string(k)] = "";
      continue;
    }
    if (!v.IsString()) return FieldTypeError(k, "a string", v.TypeName());
    opts[std::string(k)] = std::string(*v.GetString());
  }
  return opts;
}

Result<Options> ParseOptions(std::string_view raw_json) {
  // Empty text is not valid JSON, so it has to be answered before the parser sees it.
  if (raw_json.empty()) return Options();
  auto opts = DecodeStringMap(raw_json);
  if (!opts.ok()) return Errorf("%w: %v", ErrQueryOptions, opts.error());
  return opts;
}

}  // namespace vt::sqlutil
