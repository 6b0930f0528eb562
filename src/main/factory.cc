/*
 * Wires up one data source instance per call. A single RedshiftDatasource is shared by the SQL
 * data source, the asynchronous wrapper, the completion hook and the resource routes, so they all
 * work on the same object.
 */
#include "main/factory.h"

#include "awssupport/asyncds/datasource.h"
#include "awssupport/sql/aws_client.h"
#include "redshift/datasource/datasource.h"
#include "redshift/routes/routes.h"
#include "sdk/log/log.h"
#include "sqlsource/datasource.h"

namespace vt::redshift {

Result<instancemgmt::InstancePtr> NewInstance(const Context& ctx,
                                              backend::DataSourceInstanceSettings settings) {
  log::Default().FromContext(ctx).Debug("building new datasource instance");
  auto aws_ds = std::make_shared<AWSClient>(std::make_shared<Loader>());
  auto redshift = std::make_shared<RedshiftDatasource>(aws_ds);
  auto sql = sqlsource::SQLDatasource::New(redshift);
  auto instance = std::make_shared<asyncds::AsyncAWSDatasource>(sql, redshift);

  sql->Completable = redshift;
  sql->CustomRoutes = Routes(std::make_shared<RedshiftResourceHandler>(redshift));
  sql->EnableRowLimit = true;

  // Runs last, once the hooks, routes and row limit are set; a failure is returned to the caller.
  VT_ASSIGN_OR_RETURN(auto created, instance->NewDatasource(ctx, settings));
  return instancemgmt::InstancePtr(std::move(created));
}

}  // namespace vt::redshift
