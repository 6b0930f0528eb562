/*
 * Plays back scripted answers through the Connection and Rows interfaces. QueryContext passes the
 * statement to MemDB::Run, which records it and calls the script; the resulting Answer either
 * fails, waits, or moves into a MemRows cursor that walks its sets and rows. Connections and
 * cursors hold a plain pointer to the MemDB and update its counters, so the MemDB must outlive
 * them all.
 */
#include "sqlsource/testing/memdb.h"

#include <variant>

namespace vt::sqltesting {

using sqlutil::Cell;

// The empty initializer leaves the variant at its first alternative, monostate, which Values
// delivers as NULL.
MemValue Null() { return {}; }
MemValue I(int64_t v) { return {v}; }
MemValue F(double v) { return {v}; }
MemValue B(bool v) { return {v}; }
MemValue S(std::string v) { return {std::move(v)}; }
MemValue Bytes(std::string v) { return {std::move(v), true}; }
MemValue T(Time v) { return {v}; }

sqlutil::ColumnType Col(std::string name, std::string db_type, sqlutil::ScanType scan,
                        std::optional<bool> nullable) {
  return {std::move(name), std::move(db_type), nullable, scan};
}

namespace {

class MemRows final : public sqlutil::Rows {
 public:
  MemRows(Answer a, Context ctx, MemDB* db) : a_(std::move(a)), ctx_(std::move(ctx)), db_(db) {}
  // Counts a cursor that was dropped without Close; closed_ keeps one already closed from being
  // counted twice.
  ~MemRows() override { Close(); }

  Result<std::vector<std::string>> Columns() override {
    if (a_.columns_error) return Error::New("columns unavailable");
    std::vector<std::string> out;
    if (set_ < a_.sets.size()) {
      for (const auto& c : a_.sets[set_].columns) out.push_back(c.name);
    }
    return out;
  }
  Result<std::vector<sqlutil::ColumnType>> ColumnTypes() override {
    if (set_ >= a_.sets.size()) return std::vector<sqlutil::ColumnType>{};
    return a_.sets[set_].columns;
  }
  bool Next() override {
    if (closed_ || err_) return false;
    if (ctx_.Done()) {
      err_ = ctx_.Err();
      return false;
    }
    if (set_ >= a_.sets.size()) return false;
    // An empty set ends at once, since row_ starts at -1 and 0 >= 0. Further calls after the end
    // stay false.
    if (row_ + 1 >= static_cast<int64_t>(a_.sets[set_].rows.size())) {
      row_ = static_cast<int64_t>(a_.sets[set_].rows.size());
      // Only the end of the last set raises the scripted error; raised earlier, it would make
      // NextResultSet refuse the remaining sets.
      if (set_ + 1 == a_.sets.size() && a_.iter_error) err_ = a_.iter_error;
      return false;
    }
    ++row_;
    return true;
  }
  Error Values(std::span<Cell> cells) override {
    const auto& row = a_.sets[set_].rows[static_cast<size_t>(row_)];
    // A scripted row shorter than the span leaves the remaining cells untouched.
    for (size_t i = 0; i < cells.size() && i < row.size(); ++i) {
      const MemValue& m = row[i];
      // The case numbers follow the order of alternatives in OwnedValue, so reordering that
      // variant means renumbering these.
      switch (m.v.index()) {
        case 0:
          cells[i] = Cell::Null();
          break;
        case 1:
          cells[i] = Cell::Int(std::get<int64_t>(m.v));
          break;
        case 2:
          cells[i] = Cell::Float(std::get<double>(m.v));
          break;
        case 3:
          cells[i] = Cell::Bool(std::get<bool>(m.v));
          break;
        case 4:
          // The cell views text inside a_, which the cursor owns and never changes while
          // iterating.
          cells[i] = m.bytes ? Cell::Bytes(std::get<std::string>(m.v))
                             : Cell::String(std::get<std::string>(m.v));
          break;
        case 5:
          cells[i] = Cell::Timestamp(std::get<Time>(m.v));
          break;
      }
    }
    return nullptr;
  }
  bool NextResultSet() override {
    if (closed_ || err_ || set_ + 1 >= a_.sets.size()) return false;
    ++set_;
    // Back before the first row, so the new set also needs a Next before Values.
    row_ = -1;
    return true;
  }
  Error Err() override { return err_; }
  Error Close() override {
    if (!closed_) {
      closed_ = true;
      db_->cursors_closed++;
    }
    return nullptr;
  }

 private:
  Answer a_;
  Context ctx_;
  MemDB* db_;
  size_t set_ = 0;
  int64_t row_ = -1;
  Error err_;
  bool closed_ = false;
};

}  // namespace

// Kept out of the unnamed namespace so that it is the class MemDB names as a friend, which gives
// it access to Run.
class MemConnection final : public sqlutil::Connection {
 public:
  explicit MemConnection(MemDB* db) : db_(db) {}
  Error Close() override {
    closed_ = true;
    db_->closes++;
    return nullptr;
  }
  Error Ping() override { return PingContext(Context::Background()); }
  Error PingContext(const Context& ctx) override {
    db_->pings++;
    if (closed_) return sqlutil::kErrConnDone;
    VT_RETURN_IF_ERROR(ctx.Err());
    return db_->ping_error();
  }
  Result<std::unique_ptr<sqlutil::Rows>> QueryContext(const Context& ctx, std::string_view sql,
                                                      const sqlutil::Args& args) override {
    if (closed_) return sqlutil::kErrConnDone;
    // Runs before any wait, so a test can see the statement in Statements() while the query is
    // still blocked.
    Answer a = db_->Run(std::string(sql), args);
    if (a.wait_for_cancel) {
      while (!ctx.Done()) {
        // The hour is just a slice of an unlimited wait; cancellation ends the sleep early with an
        // error.
        if (Error e = ctx.Sleep(std::chrono::hours(1))) break;
      }
      return ctx.Err();
    }
    // The delay precedes the error check, so an answer with both fails late.
    if (a.delay.count() > 0) VT_RETURN_IF_ERROR(ctx.Sleep(a.delay));
    if (a.query_error) return a.query_error;
    return std::unique_ptr<sqlutil::Rows>(std::make_unique<MemRows>(std::move(a), ctx, db_));
  }

 private:
  MemDB* db_;
  std::atomic<bool> closed_{false};
};

std::shared_ptr<sqlutil::Connection> MemDB::Open() {
  opens++;
  return std::make_shared<MemConnection>(this);
}

void MemDB::set_ping_error(Error e) {
  std::lock_guard<std::mutex> l(mu_);
  ping_error_ = std::move(e);
}

Error MemDB::ping_error() const {
  std::lock_guard<std::mutex> l(mu_);
  return ping_error_;
}

std::vector<std::string> MemDB::Statements() const {
  std::lock_guard<std::mutex> l(mu_);
  return statements_;
}

Answer MemDB::Run(const std::string& sql, const sqlutil::Args& args) {
  queries++;
  {
    // The lock is released before the script runs, so a script may call Statements() without
    // deadlock. Concurrent queries can therefore run the script at the same time, and it must
    // guard its own state.
    std::lock_guard<std::mutex> l(mu_);
    statements_.push_back(sql);
  }
  return script_(sql, args);
}

}  // namespace vt::sqltesting
