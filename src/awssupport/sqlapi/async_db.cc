/*
 * Maps statement states to text and tells final states from open ones, and marks errors so that
 * later code can ask what kind they are. A mark is a sentinel wrapped beside the original error,
 * so Is finds both in one chain.
 */
#include "awssupport/sqlapi/async_db.h"

namespace vt::sqlapi {

std::string_view QueryStatusText(QueryStatus s) {
  switch (s) {
    case QueryStatus::kSubmitted:
      return "submitted";
    case QueryStatus::kRunning:
      return "running";
    case QueryStatus::kFinished:
      return "finished";
    case QueryStatus::kCanceled:
      return "canceled";
    case QueryStatus::kFailed:
      return "failed";
    case QueryStatus::kUnknown:
      break;
  }
  return "unknown";
}

const Error kErrTooManyWaiters = Sentinel("too many requests wait on the statement");

namespace {

const Error kStatementFailureMark = Sentinel("the statement failed");
const Error kThrottledMark = Sentinel("the call was throttled");

// A null `err` stays null, so marking a success never makes a failure. The message is copied out
// first because `err` is moved into the wrapper.
Error Mark(Error err, const Error& mark) {
  if (!err) return err;
  std::string message = err.Message();
  return WrapWithMessage(std::move(message), {std::move(err), mark});
}

}  // namespace

Error StatementFailure(Error err) { return Mark(std::move(err), kStatementFailureMark); }
bool IsStatementFailure(const Error& err) { return Is(err, kStatementFailureMark); }
Error ThrottledCall(Error err) { return Mark(std::move(err), kThrottledMark); }
bool IsThrottledCall(const Error& err) { return Is(err, kThrottledMark); }

bool Finished(QueryStatus s) {
  return s == QueryStatus::kFinished || s == QueryStatus::kCanceled || s == QueryStatus::kFailed;
}

}  // namespace vt::sqlapi
