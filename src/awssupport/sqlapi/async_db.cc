/*
 * Maps statement states to their texts and tells final states from those still worth polling.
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
  // Reached by kUnknown and by numbers outside the enum, such as 77, since the switch has no
  // default.
  return "unknown";
}

bool Finished(QueryStatus s) {
  return s == QueryStatus::kFinished || s == QueryStatus::kCanceled || s == QueryStatus::kFailed;
}

}  // namespace vt::sqlapi
