// The Redshift Data API operations (JSON 1.1, target prefix "RedshiftData.").
//
// Thread-safety: `Handle` may be called concurrently; the object holds only
// references to the shared config and statement store.
#ifndef VT_TOOLS_EMULATOR_DATA_API_H_
#define VT_TOOLS_EMULATOR_DATA_API_H_

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "tools/emulator/api_error.h"
#include "tools/emulator/config.h"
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
  DataApi(const Config& config, StatementStore* statements)
      : config_(config), statements_(statements) {}

  // REQUIRES: `input` is a JSON object.
  OpResult Handle(std::string_view operation, const JsonValue& input);

 private:
  OpResult ExecuteStatement(const JsonValue& in);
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

  const Config& config_;
  StatementStore* statements_;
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
