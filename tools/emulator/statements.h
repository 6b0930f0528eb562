// Asynchronous statements on PostgreSQL, as the Data API runs them.
//
// `Submit` returns at once with a statement ID (a UUID); a worker pool runs
// the SQL and moves the statement through SUBMITTED, PICKED, STARTED and then
// FINISHED, FAILED (with the database's error text) or ABORTED. Results are
// kept, bounded in size, for paging through `ResultPage`. `Cancel` really
// cancels the running PostgreSQL query.
//
// Thread-safety: all public methods may be called concurrently. The store
// owns its worker threads; the destructor cancels running statements and
// joins the workers.
#ifndef VT_TOOLS_EMULATOR_STATEMENTS_H_
#define VT_TOOLS_EMULATOR_STATEMENTS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tools/emulator/api_error.h"
#include "tools/emulator/cells.h"
#include "tools/emulator/config.h"
#include "tools/emulator/faults.h"

namespace vt::emulator {

// Where a statement runs and as whom, as given to ExecuteStatement. An
// absent member stays empty and is not echoed back.
struct StatementTarget {
  std::string cluster_identifier;
  std::string workgroup_name;
  std::string database;
  std::string db_user;
  std::string secret_arn;
  // Set when the target refers to a database the target does not expose;
  // the statement then fails the way a connection to it would.
  std::string connect_error;
};

// A finished result set: column metadata and pre-rendered records (each a
// JSON array of `Field` objects), so that pages are built by concatenation.
struct ResultSet {
  std::vector<ColumnInfo> columns;
  std::string column_metadata_json;  // a JSON array
  std::vector<std::string> records;
  int64_t bytes = 0;
};

// A consistent copy of one statement's state.
struct StatementInfo {
  std::string id;
  std::string sql;
  StatementTarget target;
  std::string status;
  std::string error;
  double created_at = 0;  // Unix seconds
  double updated_at = 0;
  int64_t duration_ns = -1;
  int redshift_pid = 0;
  int64_t redshift_query_id = 0;
  bool has_result_set = false;
  int64_t result_rows = -1;
  int64_t result_size = -1;
  std::shared_ptr<const ResultSet> result;
};

struct ResultPage {
  std::shared_ptr<const ResultSet> result;
  size_t begin = 0;
  size_t end = 0;
  std::string next_token;  // empty on the last page
};

class StatementStore {
 public:
  StatementStore(const Config& config, FaultInjector* faults);
  ~StatementStore();
  StatementStore(const StatementStore&) = delete;
  StatementStore& operator=(const StatementStore&) = delete;

  // Queues `sql`; the new statement's ID, or ActiveStatementsExceededException.
  std::variant<std::string, ApiError> Submit(std::string sql, StatementTarget target);
  // The statement's state, or ResourceNotFoundException.
  std::variant<StatementInfo, ApiError> Describe(const std::string& id);
  // One page of a FINISHED statement's result starting at `next_token`.
  std::variant<ResultPage, ApiError> Page(const std::string& id, const std::string& next_token);
  // Cancels a statement that has not ended.
  std::optional<ApiError> Cancel(const std::string& id);
  // Waits until the statement has ended or `wait` has passed, whichever
  // comes first, then answers its state as Describe does. With `limited`,
  // a wait beyond `maxWaitersPerStatement` concurrent ones on the same
  // statement is refused at once with ActiveWaitingRequestsExceededException.
  std::variant<StatementInfo, ApiError> WaitForEnd(const std::string& id,
                                                   std::chrono::milliseconds wait, bool limited);

 private:
  struct Statement;
  void WorkerLoop();
  void Run(const std::shared_ptr<Statement>& st);
  // Runs the SQL; fills `result` or returns the database error text.
  std::optional<std::string> Execute(const std::shared_ptr<Statement>& st, ResultSet* result,
                                     bool* has_rows, int64_t* rows_affected);
  void Finish(const std::shared_ptr<Statement>& st, const char* status, std::string error,
              std::shared_ptr<const ResultSet> result, bool has_rows, int64_t rows);
  void EvictLocked();
  static StatementInfo InfoLocked(const Statement& st);

  const Config& config_;
  FaultInjector* faults_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable ended_cv_;  // a statement ended, or the store stops
  bool stopping_ = false;             // guarded by mu_
  std::map<std::string, std::shared_ptr<Statement>> by_id_;  // guarded by mu_
  std::deque<std::string> order_;                            // guarded by mu_; oldest first
  std::deque<std::shared_ptr<Statement>> queue_;             // guarded by mu_
  int active_ = 0;                                           // guarded by mu_
  int64_t next_query_id_ = 100000;                           // guarded by mu_
  std::vector<std::thread> workers_;
};

// Seconds since the Unix epoch, with fractions.
double NowSeconds();

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_STATEMENTS_H_
