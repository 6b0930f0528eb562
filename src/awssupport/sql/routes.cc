/*
 * Turns resource requests into calls on API and the results into JSON answers. A handler decodes
 * the body with ParseBody where it needs arguments, makes one call, and hands either the encoded
 * result or the error to SendResources, which picks the status. A request that fails to decode is
 * answered without calling API.
 */
#include "awssupport/sql/routes.h"

#include "core/json.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::awssql {

Result<sqlapi::Options> ParseBody(const http::Request& r) {
  // A body that is present but empty still goes to the decoder.
  if (!r.HasBody) return sqlapi::Options{};
  return sqlutil::DecodeStringMap(r.Body);
}

void SendResources(http::ResponseWriter& w, std::string_view json, const Error& err) {
  if (err) {
    w.WriteHeader(400);
    Write(w, JSONString(err.Message()));
    return;
  }
  w.Header()["Content-Type"] = {"application/json"};
  w.WriteHeader(200);
  Write(w, json);
}

void Write(http::ResponseWriter& w, std::string_view bytes) {
  // The adapter buffers the body in memory: a write cannot fail here, a
  // failed send of the answer is logged by the adapter.
  w.Write(bytes);
}

std::string JSONString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s, JsonEscape::kHtml);
  return out;
}

std::string JSONStrings(const std::vector<std::string>& list) {
  JsonWriter jw;
  jw.BeginArray();
  for (const std::string& s : list) jw.String(s, JsonEscape::kHtml);
  jw.EndArray();
  return jw.Take();
}

void ResourceHandler::Regions(http::ResponseWriter& w, const http::Request& r) {
  auto regions = API->Regions(r.Context);
  // On failure SendResources ignores the JSON text, so an empty one will do.
  SendResources(w, regions.ok() ? JSONStrings(*regions) : "",
                regions.ok() ? nullptr : regions.error());
}

void ResourceHandler::Databases(http::ResponseWriter& w, const http::Request& r) {
  auto options = ParseBody(r);
  if (!options.ok()) return SendResources(w, "", options.error());
  auto dbs = API->Databases(r.Context, *options);
  SendResources(w, dbs.ok() ? JSONStrings(*dbs) : "", dbs.ok() ? nullptr : dbs.error());
}

void ResourceHandler::Cancel(http::ResponseWriter& w, const http::Request& r) {
  auto options = ParseBody(r);
  if (!options.ok()) return SendResources(w, "", options.error());
  auto it = options->find("queryId");
  // An empty ID is treated like a missing one, so CancelQuery is not called without an ID.
  if (it == options->end() || it->second.empty()) {
    return SendResources(w, "", Error::New("empty queryID"));
  }
  Error err = API->CancelQuery(r.Context, *options, it->second);
  // The success text is passed even when err is set; SendResources then writes the error instead.
  SendResources(w, JSONString("Successfully canceled"), err);
}

}  // namespace vt::awssql
