/*
 * Answers the resource calls of a Redshift data source with JSON and maps each path to its
 * handler. The list handlers and Secret query redshift_ and pass the result to Send, which
 * forwards either the error or the encoded value to awssql::SendResources. ExternalId answers from
 * the request context instead. Routes binds these handlers, and the common ones reached through
 * common(), into one table.
 */
#include "redshift/routes/routes.h"

#include "awssupport/awsauth/auth_settings.h"
#include "core/json.h"

namespace vt::redshift {
namespace {

namespace http = awssql::http;

// An empty list is written as "[]", because the array is opened and closed whatever the vector
// holds.
template <class T>
std::string JSONList(const std::vector<T>& list) {
  JsonWriter w;
  w.BeginArray();
  for (const T& v : list) api::WriteJSON(w, v);
  w.EndArray();
  return w.Take();
}

// The error is checked first, since r may be dereferenced only when it holds a value. encode is a
// plain function pointer, so a lambda passed here cannot capture anything.
template <class T>
void Send(http::ResponseWriter& w, const Result<T>& r, std::string (*encode)(const T&)) {
  if (!r.ok()) return awssql::SendResources(w, "", r.error());
  awssql::SendResources(w, encode(*r), nullptr);
}

}  // namespace

void RedshiftResourceHandler::Secrets(http::ResponseWriter& w, const http::Request& r) {
  Send(w, redshift_->Secrets(r.Context, {}), &JSONList<api::ManagedSecret>);
}

void RedshiftResourceHandler::Clusters(http::ResponseWriter& w, const http::Request& r) {
  Send(w, redshift_->Clusters(r.Context, {}), &JSONList<api::RedshiftCluster>);
}

void RedshiftResourceHandler::Workgroups(http::ResponseWriter& w, const http::Request& r) {
  Send(w, redshift_->Workgroups(r.Context, {}), &JSONList<api::RedshiftWorkgroup>);
}

void RedshiftResourceHandler::Secret(http::ResponseWriter& w, const http::Request& r) {
  auto options = awssql::ParseBody(r);
  if (!options.ok()) {
    // A body that cannot be parsed is answered here with status 400 and the bare message, and
    // redshift_ is not called. The status has to be written before the body.
    w.WriteHeader(400);
    awssql::Write(w, options.error().Message());
    return;
  }
  auto secret = redshift_->Secret(r.Context, *options);
  // The type is spelled out because it cannot be deduced from a lambda; once it is known, the
  // lambda converts to the function pointer.
  Send<api::RedshiftSecret>(w, secret, [](const api::RedshiftSecret& s) {
    JsonWriter jw;
    api::WriteJSON(jw, s);
    return jw.Take();
  });
}

void RedshiftResourceHandler::ExternalId(http::ResponseWriter& w, const http::Request& r) {
  auto [auth, found] = awsauth::ReadAuthSettingsFromContext(r.Context);
  JsonWriter jw;
  jw.BeginObject().Key("externalId").String(auth.ExternalID).EndObject();
  awssql::SendResources(w, jw.Take(), nullptr);
}

// Each returned function holds its own copy of the shared pointer, so the handler lives as long as
// any route that uses it.
std::map<std::string, sqlsource::RouteHandler> Routes(std::shared_ptr<RedshiftResourceHandler> h) {
  using Own = void (RedshiftResourceHandler::*)(http::ResponseWriter&, const http::Request&);
  using Common = void (awssql::ResourceHandler::*)(http::ResponseWriter&, const http::Request&);
  auto own = [h](Own fn) -> sqlsource::RouteHandler {
    return [h, fn](http::ResponseWriter& w, const http::Request& r) { ((*h).*fn)(w, r); };
  };
  // Calls the member on the object common() returns, looked up at each request, while h keeps its
  // owner alive.
  auto common = [h](Common fn) -> sqlsource::RouteHandler {
    return [h, fn](http::ResponseWriter& w, const http::Request& r) { (h->common().*fn)(w, r); };
  };
  return {
      {"/regions", common(&awssql::ResourceHandler::Regions)},
      {"/databases", common(&awssql::ResourceHandler::Databases)},
      {"/cancel", common(&awssql::ResourceHandler::Cancel)},
      {"/secrets", own(&RedshiftResourceHandler::Secrets)},
      {"/secret", own(&RedshiftResourceHandler::Secret)},
      {"/clusters", own(&RedshiftResourceHandler::Clusters)},
      {"/workgroups", own(&RedshiftResourceHandler::Workgroups)},
      {"/externalId", own(&RedshiftResourceHandler::ExternalId)},
  };
}

}  // namespace vt::redshift
