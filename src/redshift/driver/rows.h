// The rows of a finished Redshift statement, paged through
// GetStatementResult.
//
// The cursor decodes one page at a time (page.h) and, while it does,
// already fetches the next page on a helper thread, so that network time
// and decoding overlap. At most two pages are held: the one being decoded
// and the one fetched ahead. The records of a page are delivered only once
// those of the previous page are used up.
//
// Thread-safety: a Rows belongs to the one task that obtained it (the
// helper thread only fetches page bodies).
#ifndef VT_REDSHIFT_DRIVER_ROWS_H_
#define VT_REDSHIFT_DRIVER_ROWS_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aws/services/redshiftdata.h"
#include "core/context.h"
#include "redshift/driver/page.h"
#include "sqlsource/sqlutil/sql.h"

namespace vt::redshift::driver {

// The notice for a column whose values were clamped; %s is its name.
inline constexpr std::string_view kClampedNotice =
    "Column %s has values outside the supported time range (1677-09-21 to 2262-04-11); they "
    "are shown at its nearest end";

class Rows final : public sqlutil::Rows {
 public:
  // Fetches the first page of statement `query_id` under `ctx` (which is
  // also used for every later page); its error is returned and no cursor
  // is made. A finished statement without a result set (DDL, INSERT ...),
  // which the service refuses to page, gives a cursor without columns or
  // rows: only when that first fetch fails is DescribeStatement asked.
  static Result<std::unique_ptr<Rows>> Open(const Context& ctx,
                                            std::shared_ptr<aws::redshiftdata::Client> service,
                                            std::string query_id);
  // The cursor of a finished statement without a result set (no columns,
  // no rows), made without a call.
  static std::unique_ptr<Rows> Empty(const Context& ctx,
                                     std::shared_ptr<aws::redshiftdata::Client> service,
                                     std::string query_id);
  ~Rows() override;

  Result<std::vector<std::string>> Columns() override;
  // Names, database type names ("unexpected type, using VARCHAR instead"
  // is logged for a type outside the table), nullability (code 1) and
  // scan types.
  Result<std::vector<sqlutil::ColumnType>> ColumnTypes() override;
  // Decodes the next record; a conversion or fetch error ends the rows and
  // is reported by Err.
  bool Next() override;
  Error Values(std::span<sqlutil::Cell> cells) override;
  // Decodes straight into the sink's columns (see PageDecoder::DecodeInto);
  // values, errors and notices are those of Next and Values.
  Result<int64_t> AppendRows(sqlutil::ColumnSink& sink, int64_t max_rows) override;
  bool NextResultSet() override { return false; }
  Error Err() override { return err_; }
  // Ends the rows; no page is fetched after that.
  Error Close() override;
  // The "TotalNumRows" of the first page.
  int64_t ExpectedRows() override { return expected_rows_; }
  // A warning for each column with values clamped to the range of
  // nanosecond instants (kClampedNotice).
  std::vector<data::Notice> Notices() override;

 private:
  Rows(const Context& ctx, std::shared_ptr<aws::redshiftdata::Client> service,
       std::string query_id);
  // Asks the helper thread for the page after `token`.
  void Prefetch(std::string token);
  // The page asked for last, once it has arrived.
  Result<std::string> TakePrefetched();
  void FetchLoop();
  Result<std::string> Fetch(const Context& ctx, const std::string& token);
  void StopHelper();
  // Moves to the page fetched ahead: false at the end of the rows or on an
  // error (then in err_), which ends them.
  bool NextPage();

  std::shared_ptr<aws::redshiftdata::Client> service_;
  const std::string query_id_;
  Context ctx_;  // page fetches; cancelled by Close
  CancelFunc cancel_;
  bool done_ = false;
  int64_t expected_rows_ = -1;
  Error err_;
  PageDecoder page_;
  std::vector<sqlutil::Cell> cells_;

  // Hand-over with the helper thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> want_;             // token asked for, not yet taken up
  std::optional<Result<std::string>> fetched_;  // the answer
  bool stop_ = false;
  std::thread helper_;
};

}  // namespace vt::redshift::driver

#endif  // VT_REDSHIFT_DRIVER_ROWS_H_
