// Helpers shared by the JSON 1.1 service clients: optional members, answer
// documents and the errors of a malformed answer.
#ifndef VT_AWS_SERVICES_JSON_UTIL_H_
#define VT_AWS_SERVICES_JSON_UTIL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aws/protocol/transport.h"
#include "core/json.h"

namespace vt::aws {

// A parsed successful answer.
struct JsonAnswer {
  JsonDocument doc;
  std::string request_id;
};

// Calls `operation` and parses its answer; an answer that is not a JSON
// object fails with "<operation>: malformed answer: ...".
Result<JsonAnswer> CallJSONDoc(Transport& t, const Context& ctx, std::string_view operation,
                               std::string body);

void WriteOpt(JsonWriter& w, std::string_view key, const std::optional<std::string>& v);
// The member when it is a string; absent otherwise.
std::optional<std::string> OptString(const JsonValue& obj, std::string_view key);
// A string member the answer must hold.
Result<std::string> RequiredString(const JsonAnswer& a, std::string_view op, std::string_view key);
// An array member; absent or null gives an empty list, another type fails.
Result<std::vector<JsonValue>> ArrayMember(const JsonAnswer& a, std::string_view op,
                                           std::string_view key);

}  // namespace vt::aws

#endif  // VT_AWS_SERVICES_JSON_UTIL_H_
