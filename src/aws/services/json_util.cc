/*
 * Sends JSON operations and reads members of their answers. CallJSONDoc makes sure the root is an
 * object before the member readers look into it; these then treat a missing member as absent, as
 * an error or as an empty list.
 */
#include "aws/services/json_util.h"

#include "core/format.h"

namespace vt::aws {

Result<JsonAnswer> CallJSONDoc(Transport& t, const Context& ctx, std::string_view operation,
                               std::string body) {
  VT_ASSIGN_OR_RETURN(RawResponse r, t.CallJSON(ctx, operation, std::move(body)));
  // An empty body counts as an answer without members, not as malformed JSON.
  Result<JsonDocument> doc = JsonDocument::Parse(r.body.empty() ? std::string_view("{}") : r.body);
  if (!doc.ok()) return Errorf("%s: malformed answer: %w", operation, doc.error());
  if (!doc->root().IsObject()) {
    return Errorf("%s: malformed answer: a JSON %s instead of an object", operation,
                  doc->root().TypeName());
  }
  return JsonAnswer{std::move(doc).value(), std::move(r.request_id)};
}

void WriteOpt(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  // An unset value writes no key, while an empty string is still written.
  if (v) w.Key(key, JsonEscape::kMinimal).String(*v, JsonEscape::kMinimal);
}

std::optional<std::string> OptString(const JsonValue& obj, std::string_view key) {
  JsonValue v = obj.Get(key);
  // Missing, null and non-string members all give nullopt; an empty string is a value.
  if (!v.valid() || !v.IsString()) return std::nullopt;
  return std::string(*v.GetString());
}

Result<std::string> RequiredString(const JsonAnswer& a, std::string_view op, std::string_view key) {
  std::optional<std::string> v = OptString(a.doc.root(), key);
  if (!v) return Errorf("%s: malformed answer: no string member %s", op, Quote(key));
  return *v;
}

Result<std::vector<JsonValue>> ArrayMember(const JsonAnswer& a, std::string_view op,
                                           std::string_view key) {
  JsonValue v = a.doc.root().Get(key);
  // Missing and null both mean an empty list; other non-array types are errors.
  if (!v.valid() || v.IsNull()) return std::vector<JsonValue>{};
  if (!v.IsArray())
    return Errorf("%s: malformed answer: %s is a %s, not an array", op, Quote(key), v.TypeName());
  return v.Elements();
}

}  // namespace vt::aws
