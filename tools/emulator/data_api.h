// The Redshift Data API operations (JSON 1.1, target prefix "RedshiftData.").
//
// Thread-safety: `Handle` may be called concurrently; the object holds only
// references to the shared config and statement store.
#ifndef VT_TOOLS_EMULATOR_DATA_API_H_
#define VT_TOOLS_EMULATOR_DATA_API_H_

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "tools/emulator/api_error.h"
#include "tools/emulator/config.h"
#include "tools/emulator/faults.h"
#include "tools/emulator/statements.h"

namespace vt::emulator {

// A response body on success, or the error to answer.
using OpResult = std::variant<std::string, ApiError>;

// Pages a list of pre-rendered JSON items: reads "MaxResults" and "NextToken"
// (or their lower-case forms) from `input` and writes `member` and the next
// token under `token_key`.
OpResult PageList(const std::vector<std::string>& items, const JsonValue& input, int default_page,
                  std::string_view member, std::string_view token_key);

class DataApi {
 public:
  DataApi(const Config& config, StatementStore* statements, FaultInjector* faults)
      : config_(config), statements_(statements), faults_(faults) {}

  // REQUIRES: `input` is a JSON object.
  OpResult Handle(std::string_view operation, const JsonValue& input);

  // Counts of what the server-side waits answered since the start or the
  // last ResetCounters: "WaitTimeSecondsRefused" (a refuse_wait fault) and
  // "ActiveWaitingRequestsExceeded".
  std::map<std::string, long> Counters();
  void ResetCounters();

 private:
  OpResult ExecuteStatement(const JsonValue& in);
  // ExecuteStatement's answer for statement `id`, after `wait` (zero: none).
  OpResult ExecuteAnswer(const StatementTarget& t, double created, const std::string& id,
                         std::chrono::seconds wait);
  OpResult DescribeStatement(const JsonValue& in);
  OpResult GetStatementResult(const JsonValue& in);
  OpResult CancelStatement(const JsonValue& in);
  OpResult ListDatabases(const JsonValue& in);
  OpResult ListSchemas(const JsonValue& in);
  OpResult ListTables(const JsonValue& in);
  OpResult DescribeTable(const JsonValue& in);

  // Validates the target members as the service does and resolves the
  // cluster or workgroup; `require_database` for operations that need one.
  std::variant<StatementTarget, ApiError> ResolveTarget(const JsonValue& in);

  // The wait a request asks for (`WaitTimeSeconds`, 1 to 30): zero when it
  // asks for none; an ApiError for a value out of range, or when a
  // refuse_wait fault makes this endpoint refuse the member.
  std::variant<std::chrono::seconds, ApiError> WaitOf(std::string_view operation,
                                                      const JsonValue& in);
  void Count(const std::string& what);

  const Config& config_;
  StatementStore* statements_;
  FaultInjector* faults_;
  std::mutex counters_mu_;
  std::map<std::string, long> counters_;  // guarded by counters_mu_
  // ExecuteStatement idempotency: ClientToken -> the request it came with
  // and the statement it started; the oldest are forgotten first.
  struct TokenUse {
    std::string request;
    std::string id;
  };
  std::mutex tokens_mu_;
  std::map<std::string, TokenUse> tokens_;  // guarded by tokens_mu_
  std::deque<std::string> token_order_;     // guarded by tokens_mu_
};

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_DATA_API_H_
