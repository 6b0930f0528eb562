// The resource routes of a Redshift data source instance: the common AWS
// routes ("/regions", "/databases", "/cancel") and the Redshift ones
// ("/secrets", "/secret", "/clusters", "/workgroups", "/externalId").
// The SQL framework adds "/schemas", "/tables" and "/columns" beside them
// on the same router.
//
// Thread-safety: handlers are safe for concurrent calls.
#ifndef VT_REDSHIFT_ROUTES_ROUTES_H_
#define VT_REDSHIFT_ROUTES_ROUTES_H_

#include <map>
#include <memory>
#include <string>

#include "awssupport/sql/routes.h"
#include "redshift/datasource/datasource.h"
#include "sqlsource/router.h"

namespace vt::redshift {

class RedshiftResourceHandler {
 public:
  // REQUIRES: ds != nullptr.
  explicit RedshiftResourceHandler(std::shared_ptr<RedshiftDatasource> ds)
      : common_(ds), redshift_(std::move(ds)) {}

  // The secrets, clusters and workgroups of the stored region and
  // database, as JSON lists; the body is ignored.
  void Secrets(awssql::http::ResponseWriter& w, const awssql::http::Request& r);
  void Clusters(awssql::http::ResponseWriter& w, const awssql::http::Request& r);
  void Workgroups(awssql::http::ResponseWriter& w, const awssql::http::Request& r);
  // The cluster and user of the secret named by "secretARN" in the body. A
  // body that cannot be decoded answers 400 with the error as plain text.
  void Secret(awssql::http::ResponseWriter& w, const awssql::http::Request& r);
  // {"externalId": the host's external ID}; never fails, no AWS call.
  void ExternalId(awssql::http::ResponseWriter& w, const awssql::http::Request& r);

  // The common handlers.
  awssql::ResourceHandler& common() { return common_; }

 private:
  awssql::ResourceHandler common_;
  std::shared_ptr<RedshiftDatasource> redshift_;
};

// The route table (path to handler) for the SQL data source's custom
// routes; the handlers share `handler`.
std::map<std::string, sqlsource::RouteHandler> Routes(
    std::shared_ptr<RedshiftResourceHandler> handler);

}  // namespace vt::redshift

#endif  // VT_REDSHIFT_ROUTES_ROUTES_H_
