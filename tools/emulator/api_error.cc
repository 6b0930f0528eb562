/*
 * Turns an ApiError into response text, either a JSON object or an XML ErrorResponse document.
 * Neither form contains the numeric HTTP status, so the caller has to send that separately.
 */
#include "tools/emulator/api_error.h"

#include <pugixml.hpp>
#include <sstream>

#include "core/json.h"

namespace vt::emulator {

std::string RenderJsonError(const ApiError& err) {
  std::string out = "{\"__type\":";
  AppendJsonString(out, err.code, JsonEscape::kMinimal);
  out += ",\"message\":";
  AppendJsonString(out, err.message, JsonEscape::kMinimal);
  if (!err.extra_json.empty()) {
    out.push_back(',');
    // The fragment goes in unescaped, so it must already be valid JSON members without a leading
    // comma.
    out += err.extra_json;
  }
  out.push_back('}');
  return out;
}

std::string RenderQueryError(const ApiError& err, std::string_view xmlns,
                             std::string_view request_id) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("ErrorResponse");
  root.append_attribute("xmlns").set_value(std::string(xmlns).c_str());
  pugi::xml_node e = root.append_child("Error");
  // The status decides who is blamed: 503 gives Receiver, 400 gives Sender.
  e.append_child("Type").text().set(err.http_status >= 500 ? "Receiver" : "Sender");
  e.append_child("Code").text().set(err.code.c_str());
  e.append_child("Message").text().set(err.message.c_str());
  root.append_child("RequestId").text().set(std::string(request_id).c_str());
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

}  // namespace vt::emulator
