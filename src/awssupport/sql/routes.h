// The resource routes every AWS SQL data source offers ("/regions",
// "/databases", "/cancel") and the helpers that read request bodies and
// write JSON answers, shared with the routes of concrete data sources.
//
// Answers: success is status 200, "Content-Type: application/json" and the
// JSON value; a failure is status 400 with the error's text as a JSON
// string (and no content type of its own). Route failures never fail the
// resource call.
//
// Thread-safety: handlers are safe for concurrent calls when the Resources
// object is.
#ifndef VT_AWSSUPPORT_SQL_ROUTES_H_
#define VT_AWSSUPPORT_SQL_ROUTES_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "awssupport/sqlapi/api.h"
#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace vt::awssql {

namespace http = backend::httpadapter;

// What the common routes need from a data source.
class Resources {
 public:
  virtual ~Resources() = default;
  virtual Result<std::vector<std::string>> Regions(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> Databases(const Context& ctx,
                                                     const sqlapi::Options& options) = 0;
  virtual Error CancelQuery(const Context& ctx, const sqlapi::Options& options,
                            const std::string& query_id) = 0;
};

// The request body as options: no body gives an empty map; otherwise a
// JSON object of texts (the decoder's error otherwise).
Result<sqlapi::Options> ParseBody(const http::Request& r);

// With `err`: 400 and its text as a JSON string. Otherwise 200 with
// "Content-Type: application/json" and `json`, an encoded JSON value.
void SendResources(http::ResponseWriter& w, std::string_view json, const Error& err);

// Writes `bytes` as the answer's body.
void Write(http::ResponseWriter& w, std::string_view bytes);

// `s` as a JSON string, escaped as the standard encoder does (<, > and &
// as \u003c, \u003e, \u0026).
std::string JSONString(std::string_view s);
// A JSON list of texts; an empty list is [].
std::string JSONStrings(const std::vector<std::string>& list);

class ResourceHandler {
 public:
  // REQUIRES: api != nullptr.
  explicit ResourceHandler(std::shared_ptr<Resources> api) : API(std::move(api)) {}

  // "/regions": the regions as a JSON list; the body is ignored.
  void Regions(http::ResponseWriter& w, const http::Request& r);
  // "/databases": body = connection arguments; the databases as a list.
  void Databases(http::ResponseWriter& w, const http::Request& r);
  // "/cancel": body = connection arguments plus "queryId"; answers
  // "Successfully canceled". An absent or empty "queryId" answers 400
  // "empty queryID".
  void Cancel(http::ResponseWriter& w, const http::Request& r);

  std::shared_ptr<Resources> API;
};

}  // namespace vt::awssql

#endif  // VT_AWSSUPPORT_SQL_ROUTES_H_
