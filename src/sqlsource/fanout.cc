#include "sqlsource/fanout.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "core/error_source.h"
#include "core/format.h"
#include "sdk/log/log.h"

namespace vt::sqlsource {
namespace {

void RunOne(const Context& ctx, const backend::DataQuery& q, Response& response,
            const std::function<backend::DataResponse(const backend::DataQuery&)>& fn) {
  auto fault = [&](const std::string& what) {
    const log::Logger logger = log::Default().FromContext(ctx);
    std::string msg = Sprintf("SQL datasource query execution panic: %v", what);
    logger.Error(msg, {"panic", what, "refID", q.RefID, "queryType", q.QueryType, "maxDataPoints",
                       q.MaxDataPoints, "interval", q.Interval});
    logger.Debug("Panic stack trace", {"stack", what});
    backend::DataResponse dr;
    dr.Error = PluginError(Error::New(msg));
    dr.ErrorSource = std::string(kSourcePlugin);
    response.Set(q.RefID, std::move(dr));
  };
  try {
    response.Set(q.RefID, fn(q));
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

}  // namespace

void RunPerQuery(const Context& ctx, const std::vector<backend::DataQuery>& queries,
                 Response& response,
                 const std::function<backend::DataResponse(const backend::DataQuery&)>& fn) {
  std::vector<std::thread> tasks;
  tasks.reserve(queries.size());
  for (const backend::DataQuery& q : queries) {
    auto task = [&ctx, &q, &response, &fn] { RunOne(ctx, q, response, fn); };
    try {
      tasks.emplace_back(task);
    } catch (const std::system_error&) {
      task();  // no thread left: run this query on the calling thread
    }
  }
  for (std::thread& t : tasks) t.join();
}

}  // namespace vt::sqlsource
