/*
 * Pages through a statement's result on two threads: the caller decodes the current page while a
 * helper fetches the body of the next one. Open loads the first page itself; from then on NextPage
 * takes the body the helper left, opens it and asks for the one after it. The threads meet only in
 * want_, fetched_ and stop_, guarded by mu_, while the decoder, cells and error stay with the
 * caller. A page whose next token is not empty must have exactly one Prefetch behind it, since
 * NextPage relies on that to wait.
 */
#include "redshift/driver/rows.h"

#include "core/format.h"
#include "sdk/log/log.h"

namespace vt::redshift::driver {

// The derived context lets StopHelper end a fetch without cancelling the caller's own context.
Rows::Rows(const Context& ctx, std::shared_ptr<aws::redshiftdata::Client> service,
           std::string query_id)
    : service_(std::move(service)), query_id_(std::move(query_id)) {
  auto [c, cancel] = Context::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
}

// The helper uses this object's members, so it must be joined before they are destroyed.
Rows::~Rows() { StopHelper(); }

// Runs on either thread without mu_, as it reads only service_ and query_id_, which stay the same
// after construction.
Result<std::string> Rows::Fetch(const Context& ctx, const std::string& token) {
  aws::redshiftdata::GetStatementResultInput in;
  in.Id = query_id_;
  in.NextToken = token;
  VT_ASSIGN_OR_RETURN(aws::redshiftdata::StatementResultPage page,
                      service_->GetStatementResult(ctx, in));
  return std::move(page.body);
}

Result<std::unique_ptr<Rows>> Rows::Open(const Context& ctx,
                                         std::shared_ptr<aws::redshiftdata::Client> service,
                                         std::string query_id) {
  std::unique_ptr<Rows> rows(new Rows(ctx, std::move(service), std::move(query_id)));
  Result<std::string> body = rows->Fetch(ctx, "");
  if (!body.ok()) {
    // With the request already ended, the fetch error is the answer and no second call is made.
    if (ctx.Err()) return body.error();
    // The service refuses to page a statement without a result set; the
    // statement's description tells that case from a real failure.
    Result<aws::redshiftdata::DescribeStatementOutput> st =
        rows->service_->DescribeStatement(ctx, rows->query_id_);
    // Whatever goes wrong here, the caller gets the fetch error, not the one from
    // DescribeStatement.
    if (!st.ok() || st->HasResultSet || st->Status != "FINISHED") return body.error();
    rows->done_ = true;
    return rows;
  }
  VT_RETURN_IF_ERROR(rows->page_.Open(std::move(*body)));
  rows->cells_.resize(rows->page_.columns().size());
  // Kept now because later pages are opened in the same decoder. A cursor without a result set
  // keeps -1.
  rows->expected_rows_ = rows->page_.total_rows();
  if (!rows->page_.next_token().empty()) rows->Prefetch(rows->page_.next_token());
  return rows;
}

std::unique_ptr<Rows> Rows::Empty(const Context& ctx,
                                  std::shared_ptr<aws::redshiftdata::Client> service,
                                  std::string query_id) {
  std::unique_ptr<Rows> rows(new Rows(ctx, std::move(service), std::move(query_id)));
  rows->done_ = true;
  return rows;
}

// The thread starts with the first token, so a one-page result never creates one. The token is
// stored before the start, so the new thread finds it at its first wait.
void Rows::Prefetch(std::string token) {
  {
    std::lock_guard<std::mutex> l(mu_);
    want_ = std::move(token);
    fetched_.reset();
  }
  if (!helper_.joinable()) {
    helper_ = std::thread([this] { FetchLoop(); });
  } else {
    cv_.notify_all();
  }
}

void Rows::FetchLoop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stop_ || want_.has_value(); });
    if (stop_) return;
    std::string token = std::move(*want_);
    want_.reset();
    // The lock is released during the call so that StopHelper can set stop_ meanwhile.
    l.unlock();
    Result<std::string> page = Fetch(ctx_, token);
    l.lock();
    fetched_.emplace(std::move(page));
    cv_.notify_all();
  }
}

// Blocks until the helper answers, so it may be called only with a Prefetch outstanding.
Result<std::string> Rows::TakePrefetched() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return fetched_.has_value(); });
  Result<std::string> page = std::move(*fetched_);
  fetched_.reset();
  return page;
}

// Calling it again is harmless: after the join the thread is no longer joinable, so Close and then
// the destructor work.
void Rows::StopHelper() {
  if (!helper_.joinable()) return;
  cancel_();  // an answer still on its way is not wanted any more
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  helper_.join();
}

Result<std::vector<std::string>> Rows::Columns() {
  std::vector<std::string> names;
  names.reserve(page_.columns().size());
  for (const Column& c : page_.columns()) names.push_back(c.name);
  return names;
}

Result<std::vector<sqlutil::ColumnType>> Rows::ColumnTypes() {
  std::vector<sqlutil::ColumnType> types;
  types.reserve(page_.columns().size());
  for (const Column& c : page_.columns()) {
    std::string_view upper = c.upper_type ? std::string_view(*c.upper_type) : std::string_view();
    bool known = true;
    std::string_view db_name = DatabaseTypeName(upper, &known);
    if (!known) {
      log::Default().FromContext(ctx_).Warn("unexpected type, using VARCHAR instead",
                                            {"type name", std::string(upper)});
    }
    sqlutil::ColumnType t;
    t.name = c.name;
    t.database_type_name = std::string(db_name);
    t.nullable = c.nullable == 1;
    t.scan_type = ScanTypeFor(upper, c.name, c.nullable);
    types.push_back(std::move(t));
  }
  return types;
}

// The token tested is that of the page just used up; empty means it was the last.
bool Rows::NextPage() {
  if (page_.next_token().empty()) {
    done_ = true;
    return false;
  }
  Result<std::string> body = TakePrefetched();
  if (!body.ok()) {
    err_ = body.error();
    done_ = true;
    return false;
  }
  if (Error e = page_.Open(std::move(*body))) {
    err_ = e;
    done_ = true;
    return false;
  }
  if (!page_.next_token().empty()) Prefetch(page_.next_token());
  return true;
}

bool Rows::Next() {
  if (done_) return false;
  // Loops because a page may hold no records and still name a next one.
  for (;;) {
    if (cells_.size() != page_.columns().size()) cells_.resize(page_.columns().size());
    Result<bool> got = page_.Next(cells_);
    if (!got.ok()) {
      err_ = got.error();
      done_ = true;
      return false;
    }
    if (*got) return true;
    if (!NextPage()) return false;
  }
}

// With max_rows 100 and 60 records left in the page, the first pass adds 60 and the second asks
// the next page for 40. A decode or fetch error goes to err_ and the count so far is returned; a
// sink error is returned itself.
Result<int64_t> Rows::AppendRows(sqlutil::ColumnSink& sink, int64_t max_rows) {
  int64_t total = 0;
  while (!done_ && total < max_rows) {
    if (page_.columns().size() != sink.columns().size()) [[unlikely]] {
      // A page whose columns do not fit the frame: one row the way the row
      // path reads it, which tells why once a record is decoded.
      if (!Next()) return total;
      std::vector<sqlutil::Cell> cells(sink.columns().size());
      VT_RETURN_IF_ERROR(Values(cells));
      for (size_t i = 0; i < cells.size(); ++i) VT_RETURN_IF_ERROR(sink.AppendCell(i, cells[i]));
      ++total;
      continue;
    }
    Error sink_error;
    Result<int64_t> got = page_.DecodeInto(sink, max_rows - total, &sink_error);
    if (!got.ok()) {
      err_ = got.error();
      done_ = true;
      return total;
    }
    total += *got;
    if (sink_error) return sink_error;
    // When max_rows is reached the page stays current, so the next call resumes in it.
    if (total < max_rows && !NextPage()) break;
  }
  return total;
}

// The size check also keeps the copy from writing past the end of the caller's span.
Error Rows::Values(std::span<sqlutil::Cell> cells) {
  if (cells.size() != cells_.size()) {
    return Errorf("sql: expected %d destination arguments in Scan, not %d", cells_.size(),
                  cells.size());
  }
  std::copy(cells_.begin(), cells_.end(), cells.begin());
  return nullptr;
}

std::vector<data::Notice> Rows::Notices() {
  std::vector<data::Notice> out;
  for (const Column& c : page_.columns()) {
    if (!c.clamped) continue;
    out.push_back(data::Notice{data::NoticeSeverity::kWarning, Sprintf(kClampedNotice, c.name), "",
                               data::InspectType::kNone});
  }
  return out;
}

Error Rows::Close() {
  // Set first so that Next and AppendRows stop before they could start another helper.
  done_ = true;
  StopHelper();
  return nullptr;
}

}  // namespace vt::redshift::driver
