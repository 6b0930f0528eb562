/*
 * Runs one SQL statement on a pool and turns its cursor into frames, or into an error frame plus
 * an error that carries a source. Run makes the database call, classifies its failure and hands
 * the open cursor to Convert. Convert times GetFrames, labels its failure with a source and
 * reports the response size. GetFrames checks the cursor, reads one frame and reshapes it by the
 * query's format. Run's start time travels to Convert so that the size observation covers the
 * database call too.
 */
#include "sqlsource/dbquery.h"

#include <chrono>

#include "core/error_source.h"
#include "core/format.h"
#include "core/panic.h"
#include "sdk/log/log.h"
#include "sqlsource/errors.h"
#include "sqlsource/sqlutil/frame_from_rows.h"

namespace vt::sqlsource {

namespace {

// Fractional seconds, the unit handed to the duration metrics: 250 ms gives 0.25.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The source of an error that carries one; "plugin" otherwise.
std::string SourceOf(const Error& err) {
  auto s = ErrorSourceOf(err);
  return s ? std::string(SourceOrPlugin(*s)) : std::string(kSourcePlugin);
}

// Closes the cursor when the run ends, on every path.
class RowsCloser {
 public:
  RowsCloser(const Context& ctx, sqlutil::Rows* rows) : ctx_(ctx), rows_(rows) {}
  ~RowsCloser() {
    if (rows_ == nullptr) return;
    // A destructor cannot return the failure, so a failed close is only logged and the run's
    // result stands.
    if (Error err = rows_->Close()) {
      log::Default().FromContext(ctx_).Error(err.Message());
    }
  }

 private:
  // Held by reference: the context must outlive the closer, as it does inside Run.
  const Context& ctx_;
  sqlutil::Rows* rows_;
};

}  // namespace

// Members are initialized in declaration order, so settings_ must stay declared before metrics_
// and ds_name_, which read it. They read the member because the parameter has been moved from by
// then.
DBQuery::DBQuery(std::shared_ptr<Connection> db, backend::DataSourceInstanceSettings settings,
                 std::vector<sqlutil::Converter> converters,
                 std::optional<data::FillMissing> fill_mode, int64_t row_limit)
    : db_(std::move(db)),
      fill_mode_(fill_mode),
      settings_(std::move(settings)),
      metrics_(NewMetrics(settings_.Name, settings_.Type, kEndpointQuery)),
      ds_name_(settings_.Name),
      converters_(std::move(converters)),
      row_limit_(row_limit) {}

std::pair<data::Frames, Error> DBQuery::Run(const Context& ctx, const sqlutil::Query& query,
                                            QueryErrorMutator* error_mutator,
                                            const sqlutil::Args& args) {
  const Clock::time_point start = Clock::now();
  const data::Frames error_frames{sqlutil::ErrorFrameFromQuery(query)};
  auto classify_db_error = [&](const Error& cause) -> Error {
    // Both verbs wrap, so Is matches ErrDatabaseQuery as well as the cause.
    Error wrapped = Errorf("%w: %w", ErrDatabaseQuery, cause);
    if (error_mutator != nullptr) {
      Error mutated = error_mutator->MutateQueryError(wrapped);
      // A null answer from the mutator falls through to the plugin error, so a failure is never
      // lost.
      if (mutated) return mutated;
    }
    return PluginError(wrapped);
  };

  // A missing pool becomes an error result here and takes the same path as a failed call:
  // wrapping, metric and error frame.
  auto res = db_ ? db_->QueryContext(ctx, query.RawSQL, args)
                 : Result<std::unique_ptr<sqlutil::Rows>>(PluginError(ErrNoDefaultConnection));
  if (!res.ok()) {
    // Cancellation is tested first, so it is neither wrapped as a database error nor shown to the
    // mutator.
    Error err = IsCancelledError(res.error()) ? DownstreamError(res.error())
                                              : classify_db_error(res.error());
    metrics_.CollectDuration(SourceOf(err), kStatusError, SecondsSince(start));
    return {error_frames, err};
  }
  std::unique_ptr<sqlutil::Rows> rows = std::move(*res);
  // Declared after rows and therefore destroyed before it, so Close runs while the cursor still
  // exists.
  RowsCloser closer(ctx, rows.get());
  metrics_.CollectDuration(kSourceDownstream, kStatusOK, SecondsSince(start));

  // A call that succeeded can still leave an error on the cursor, so this is checked before any
  // row is read.
  if (Error rerr = rows->Err()) {
    if (Is(rerr, sqlutil::kErrNoRows)) {
      return {error_frames,
              DownstreamError(Errorf("%w: %s", rerr, "Error response from database"))};
    }
    Error err = classify_db_error(rerr);
    metrics_.CollectDuration(SourceOf(err), kStatusError, SecondsSince(start));
    return {error_frames, err};
  }
  return Convert(ctx, query, rows.get(), error_mutator, start);
}

std::pair<data::Frames, Error> DBQuery::Convert(const Context& ctx, const sqlutil::Query& query,
                                                sqlutil::Rows* rows,
                                                QueryErrorMutator* error_mutator,
                                                Clock::time_point run_start) {
  // A separate clock from run_start: the plugin duration measures conversion alone.
  const Clock::time_point start = Clock::now();
  Result<data::Frames> frames = GetFrames(ctx, query, rows);
  if (!frames.ok()) {
    std::string source(kSourcePlugin);
    if (IsDownstreamHTTPError(frames.error())) {
      // A downstream HTTP failure settles the source by itself; the mutator is consulted only for
      // other errors, and only its source is used, not its text.
      source = kSourceDownstream;
    } else if (error_mutator != nullptr) {
      Error mutated = error_mutator->MutateQueryError(frames.error());
      source = SourceOf(mutated);
    }
    metrics_.CollectDuration(source, kStatusError, SecondsSince(start));
    // The cause stays matchable through the wrap. An empty result reads "no results returned from
    // query: Could not process SQL results".
    Error err = Errorf("%w: %s", frames.error(), "Could not process SQL results");
    return {{sqlutil::ErrorFrameFromQuery(query)},
            Error(std::make_shared<ErrorWithSource>(source, err))};
  }
  metrics_.CollectDuration(kSourcePlugin, kStatusOK, SecondsSince(start));

  int64_t total_rows = 0, total_cells = 0;
  bool sizes_ok = true;
  for (const auto& f : *frames) {
    auto n = f->RowLen();
    if (!n.ok()) {
      log::Default().FromContext(ctx).Debug("skipping response size observation",
                                            {"error", n.error()});
      // One frame without a usable row count would make the totals wrong, so the whole size
      // observation is dropped; the frames are still returned.
      sizes_ok = false;
      break;
    }
    total_rows += static_cast<int64_t>(*n);
    // Cells are rows times fields: 100 rows of 3 fields add 300.
    total_cells += static_cast<int64_t>(*n * f->fields.size());
  }
  if (sizes_ok) {
    metrics_.CollectResponseSize(total_rows, total_cells);
    responseobs::Observation o;
    o.Settings = settings_;
    o.Rows = total_rows;
    o.Cells = total_cells;
    o.Duration = Clock::now() - run_start;
    o.RefID = query.RefID;
    responseobs::Observe(ctx, thresholds_, o);
  }
  return {std::move(*frames), nullptr};
}

Result<data::Frames> DBQuery::GetFrames(const Context& ctx, const sqlutil::Query& query,
                                        sqlutil::Rows* rows) {
  const log::Logger logger = log::Default().FromContext(ctx);
  Error invalid;
  if (rows == nullptr) {
    invalid = Errorf("%w: rows is nil", ErrInvalidRows);
  } else {
    // Asking for the columns probes the cursor before reading; an exception thrown here becomes an
    // ErrInvalidRows error instead of escaping.
    try {
      auto cols = rows->Columns();
      if (!cols.ok()) invalid = Errorf("%w: %w", ErrInvalidRows, cols.error());
    } catch (const std::exception& e) {
      logger.Debug("accessColumns panic stack trace", {"stack", std::string(e.what())});
      invalid = Errorf("%w: %w", ErrInvalidRows, Errorf("panic accessing columns: %v", e.what()));
    }
  }
  if (invalid) {
    logger.Error("Invalid SQL rows", {"error", invalid});
    return invalid;
  }

  // A hint of zero, the default, or below selects the reader without a capacity.
  Result<std::shared_ptr<data::Frame>> read =
      row_capacity_hint_ > 0
          ? sqlutil::FrameFromRowsWithCapacity(*rows, row_limit_, row_capacity_hint_, converters_)
          : sqlutil::FrameFromRows(*rows, row_limit_, converters_);
  if (!read.ok()) return read.error();
  std::shared_ptr<data::Frame> frame = std::move(*read);
  frame->name = query.RefID;
  if (!frame->meta) frame->meta = std::make_shared<data::FrameMeta>();
  frame->meta->executed_query_string = query.RawSQL;
  // The default that the multi and default formats keep; table, logs and trace overwrite it and
  // return the frame even when it has no rows.
  frame->meta->preferred_visualization = "graph";

  using sqlutil::FormatQueryOption;
  switch (query.Format) {
    case FormatQueryOption::kTable:
      frame->meta->preferred_visualization = "table";
      return data::Frames{frame};
    case FormatQueryOption::kLogs:
      frame->meta->preferred_visualization = "logs";
      return data::Frames{frame};
    case FormatQueryOption::kTrace:
      frame->meta->preferred_visualization = "trace";
      return data::Frames{frame};
    case FormatQueryOption::kMulti: {
      if (frame->Rows() == 0) return ErrEmptyResult;
      // Only a long series needs splitting; other shapes go out as read.
      if (frame->TimeSeriesSchema().type != data::TimeSeriesType::kLong) return data::Frames{frame};
      VT_RETURN_IF_ERROR(FixFrameForLongToMulti(frame.get()));
      data::Frames in{frame};
      return data::LongToMulti(in);
    }
    default: {
      if (frame->Rows() == 0) return ErrEmptyResult;
      if (frame->TimeSeriesSchema().type == data::TimeSeriesType::kLong) {
        // A null pointer tells the conversion that no fill mode was configured.
        const data::FillMissing* fill = fill_mode_ ? &*fill_mode_ : nullptr;
        VT_ASSIGN_OR_RETURN(frame, data::LongToWide(*frame, fill));
      }
      return data::Frames{frame};
    }
  }
}

Error FixFrameForLongToMulti(data::Frame* frame) {
  if (frame == nullptr) return Error::New("can not convert to wide series, input is nil");
  // Only the first index found is used below; further time fields are left as they are.
  std::vector<int> times =
      frame->TypeIndices({data::FieldType::kTime, data::FieldType::kNullableTime});
  if (times.empty())
    return Error::New("can not convert to wide series, input is missing a time field");
  // Marked long in both cases: a NOT NULL time column needs no copy but is
  // just as much a long series for the conversion.
  if (!frame->meta) frame->meta = std::make_shared<data::FrameMeta>();
  frame->meta->type = data::FrameType(data::kFrameTypeTimeSeriesLong);
  frame->meta->type_version = data::kTimeSeriesTypeVersion;
  data::Field& old = frame->field(static_cast<size_t>(times[0]));
  if (old.Type() == data::FieldType::kTime) return nullptr;
  // Refers to storage inside the old field, so it must be read to the end before that field is
  // replaced.
  const auto& src = old.Typed<std::optional<Time>>();
  auto vec = std::make_unique<data::PlainVector<Time>>();
  vec->Grow(static_cast<int64_t>(src.Len()));
  for (size_t i = 0; i < src.Len(); ++i) {
    std::optional<Time> t = src.Get(i);
    // Returning here leaves the field itself untouched, since the copy is swapped in only when
    // complete.
    if (!t) return Error::New("can not convert to wide series, input has null time values");
    vec->Append(*t);
  }
  // Name, labels and config are carried over, so only the value type changes.
  data::Field fresh(old.name, old.labels, std::move(vec));
  fresh.config = old.config;
  old = std::move(fresh);
  return nullptr;
}

}  // namespace vt::sqlsource
