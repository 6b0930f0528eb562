// The contract a concrete database implements to become a data source
// through this framework, its optional capabilities and its settings.
//
// A driver is shared by every instance built from it and by all their
// query tasks: every operation must be safe for concurrent use.
#ifndef VT_SQLSOURCE_DRIVER_H_
#define VT_SQLSOURCE_DRIVER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/data.h"
#include "sdk/backend/diagnostics.h"
#include "sdk/backend/headers.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/data/timeseries.h"
#include "sqlsource/responseobs/observer.h"
#include "sqlsource/sqlutil/converter.h"
#include "sqlsource/sqlutil/macros.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::sqlsource {

using sqlutil::Connection;

// Per-instance settings a driver chooses; all zero by default.
struct DriverSettings {
  // Fill used when a long series is turned wide, unless the query names one.
  std::optional<data::FillMissing> FillMode;
  // An error is retryable when its message contains one of these.
  std::vector<std::string> RetryOn;
  // Deadline of each query (retries included) and each ping; 0: none.
  std::chrono::nanoseconds Timeout{0};
  int Retries = 0;
  // Seconds slept between a reconnect and a re-run, and between connects.
  int Pause = 0;
  // Copy request headers into each query's connection arguments.
  bool ForwardHeaders = false;
  // Also return the joined query errors as the call's error.
  bool Errors = false;
  int64_t RowLimit = 0;  // 0: not set
  int64_t RowCapacityHint = 0;
  responseobs::Thresholds ResponseThresholds;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Opens a pool. `connection_args` is the raw JSON of a query's connection
  // arguments, empty for the default pool.
  virtual Result<std::shared_ptr<Connection>> Connect(
      const Context& ctx, const backend::DataSourceInstanceSettings& settings,
      std::string_view connection_args) = 0;
  virtual Result<DriverSettings> Settings(const Context& ctx,
                                          const backend::DataSourceInstanceSettings& settings) = 0;
  // Called once per framework object; the list is kept.
  virtual std::vector<sqlutil::Converter> Converters() = 0;
  // Called for every query; the default macros stay available underneath.
  virtual sqlutil::Macros Macros() = 0;
};

// Optional capabilities, discovered once (dynamic_cast) when the framework
// object is built.
class QueryDataMutator {
 public:
  virtual ~QueryDataMutator() = default;
  virtual std::pair<Context, backend::QueryDataRequest> MutateQueryData(
      const Context& ctx, const backend::QueryDataRequest& req) = 0;
};
class QueryMutator {
 public:
  virtual ~QueryMutator() = default;
  virtual std::pair<Context, backend::DataQuery> MutateQuery(const Context& ctx,
                                                             const backend::DataQuery& q) = 0;
};
class ResponseMutator {
 public:
  virtual ~ResponseMutator() = default;
  virtual Result<data::Frames> MutateResponse(const Context& ctx, data::Frames frames) = 0;
};
class QueryArgSetter {
 public:
  virtual ~QueryArgSetter() = default;
  virtual sqlutil::Args SetQueryArgs(const Context& ctx, const backend::HeaderMap& headers) = 0;
};
class QueryErrorMutator {
 public:
  virtual ~QueryErrorMutator() = default;
  // Returns an error carrying an ErrorWithSource.
  virtual Error MutateQueryError(const Error& err) = 0;
};
class CheckHealthMutator {
 public:
  virtual ~CheckHealthMutator() = default;
  virtual std::pair<Context, backend::CheckHealthRequest> MutateCheckHealth(
      const Context& ctx, const backend::CheckHealthRequest& req) = 0;
};

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_DRIVER_H_
