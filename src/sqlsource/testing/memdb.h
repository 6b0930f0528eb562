// A scripted in-memory database for tests: connections whose queries
// answer with exactly the result sets, errors and delays a test scripts.
//
// A `MemDB` is shared by the connections it opens; its script function
// decides the answer of every statement. Cursors borrow strings from the
// answer they iterate. Statements and cursors honour cancellation: a
// delayed statement wakes up with the context's error, and a cursor whose
// context is cancelled stops and reports that error from Err.
//
// Thread-safety: MemDB and MemConnection are safe for concurrent use; a
// cursor belongs to one thread.
#ifndef VT_SQLSOURCE_TESTING_MEMDB_H_
#define VT_SQLSOURCE_TESTING_MEMDB_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sqlsource/sqlutil/sql.h"

namespace vt::sqltesting {

// One scripted value; `bytes` delivers a string as a byte string.
struct MemValue {
  sqlutil::OwnedValue v;
  bool bytes = false;
};
MemValue Null();
MemValue I(int64_t v);
MemValue F(double v);
MemValue B(bool v);
MemValue S(std::string v);
MemValue Bytes(std::string v);
MemValue T(Time v);

struct ResultSet {
  std::vector<sqlutil::ColumnType> columns;
  std::vector<std::vector<MemValue>> rows;
};

// The answer to one statement.
struct Answer {
  std::vector<ResultSet> sets;
  Error query_error;                   // QueryContext fails with it
  Error iter_error;                    // Err reports it after the rows
  std::chrono::milliseconds delay{0};  // QueryContext waits first
  bool wait_for_cancel = false;        // QueryContext waits for cancellation
  bool columns_error = false;          // Columns fails
};

// A column description shorthand.
sqlutil::ColumnType Col(std::string name, std::string db_type, sqlutil::ScanType scan,
                        std::optional<bool> nullable = std::nullopt);

class MemDB {
 public:
  using Script = std::function<Answer(const std::string& sql, const sqlutil::Args& args)>;
  explicit MemDB(Script script) : script_(std::move(script)) {}

  // A new pool on this database.
  std::shared_ptr<sqlutil::Connection> Open();

  void set_ping_error(Error e);
  Error ping_error() const;

  std::atomic<int> queries{0};
  std::atomic<int> pings{0};
  std::atomic<int> opens{0};
  std::atomic<int> closes{0};
  std::atomic<int> cursors_closed{0};
  // Statements seen, in order.
  std::vector<std::string> Statements() const;

 private:
  friend class MemConnection;
  Answer Run(const std::string& sql, const sqlutil::Args& args);

  Script script_;
  mutable std::mutex mu_;
  Error ping_error_;
  std::vector<std::string> statements_;
};

}  // namespace vt::sqltesting

#endif  // VT_SQLSOURCE_TESTING_MEMDB_H_
