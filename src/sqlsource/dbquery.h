// DBQuery: one execution of an expanded SQL text on one pool, turned into
// frames shaped by the query's format.
//
// Every run records duration observations (the database call, then the
// conversion of its rows) and, after a successful conversion, the response
// size. The cursor is closed on every path once it exists.
//
// Thread-safety: a DBQuery is used by one task; pools are shared.
#ifndef VT_SQLSOURCE_DBQUERY_H_
#define VT_SQLSOURCE_DBQUERY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "sdk/backend/plugin_context.h"
#include "sdk/data/frame.h"
#include "sdk/data/timeseries.h"
#include "sqlsource/driver.h"
#include "sqlsource/metrics.h"
#include "sqlsource/responseobs/observer.h"
#include "sqlsource/sqlutil/converter.h"
#include "sqlsource/sqlutil/query.h"

namespace vt::sqlsource {

class DBQuery {
 public:
  // A negative row limit means no limit.
  DBQuery(std::shared_ptr<Connection> db, backend::DataSourceInstanceSettings settings,
          std::vector<sqlutil::Converter> converters, std::optional<data::FillMissing> fill_mode,
          int64_t row_limit);

  DBQuery& WithRowCapacityHint(int64_t hint) {
    row_capacity_hint_ = hint;
    return *this;
  }
  DBQuery& WithResponseThresholds(responseobs::Thresholds t) {
    thresholds_ = t;
    return *this;
  }

  // Runs the query. On failure the frames are the query's error frame and
  // the error carries its source: cancellations and "no rows" are
  // downstream, database errors are "error querying the database: ..."
  // from the plugin unless `error_mutator` says otherwise, conversion
  // failures read "<cause>: Could not process SQL results".
  std::pair<data::Frames, Error> Run(const Context& ctx, const sqlutil::Query& query,
                                     QueryErrorMutator* error_mutator, const sqlutil::Args& args);

  const sqlsource::Metrics& metrics() const { return metrics_; }

 private:
  std::pair<data::Frames, Error> Convert(const Context& ctx, const sqlutil::Query& query,
                                         sqlutil::Rows* rows, QueryErrorMutator* error_mutator,
                                         Clock::time_point run_start);
  Result<data::Frames> GetFrames(const Context& ctx, const sqlutil::Query& query,
                                 sqlutil::Rows* rows);

  std::shared_ptr<Connection> db_;
  std::optional<data::FillMissing> fill_mode_;
  backend::DataSourceInstanceSettings settings_;
  sqlsource::Metrics metrics_;
  std::string ds_name_;
  std::vector<sqlutil::Converter> converters_;
  int64_t row_limit_;
  int64_t row_capacity_hint_ = 0;
  responseobs::Thresholds thresholds_;
};

// Prepares a long frame for the long-to-multi conversion: its first time
// field must be non-nullable (copied when it is nullable; a null time
// fails) and the frame is typed "timeseries-long" 0.1.
Error FixFrameForLongToMulti(data::Frame* frame);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_DBQUERY_H_
