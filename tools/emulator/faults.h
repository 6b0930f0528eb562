// Fault injection, switchable at run time.
//
// A rule applies to requests of one operation ("*" for all) and fires a
// number of times (`count`, -1: until removed) with a probability. Kinds:
//   "throttle"     answer the protocol's throttling error
//   "server_error" answer HTTP 500 with the service's internal error
//   "latency"      sleep `latencyMs` before handling the request normally
//   "drop"         send the status line and headers, then close the connection
//   "truncate"     send only the first half of the real answer's body
//   "malformed"    send a body that is not valid JSON/XML
//   "fail_statement" make statements whose SQL contains `match` fail with
//                  `message` (checked when the statement runs)
//   "refuse_wait"  refuse requests that carry WaitTimeSeconds, as an
//                  endpoint without the member does: HTTP 400 with `code`
//                  (default ValidationException) and `message`; requests
//                  without the member are served as usual and take no shot
//
// Thread-safety: all methods may be called concurrently.
#ifndef VT_TOOLS_EMULATOR_FAULTS_H_
#define VT_TOOLS_EMULATOR_FAULTS_H_

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace vt::emulator {

struct FaultRule {
  std::string kind;
  std::string operation = "*";
  int64_t count = -1;
  double probability = 1.0;
  int64_t latency_ms = 0;
  std::string match;    // fail_statement: SQL substring
  std::string message;  // fail_statement, refuse_wait: error text
  std::string code;     // refuse_wait: error code
};

class FaultInjector {
 public:
  // Replaces all rules with those of a JSON array (or {"rules":[...]}).
  Error SetRules(std::string_view json);
  void Clear();
  std::string RulesJson() const;

  // The first request-level rule that fires for `operation`, consuming one
  // of its shots; latency rules add their delay to `latency_ms` and keep
  // looking.
  std::optional<FaultRule> Take(std::string_view operation, int64_t* latency_ms);
  // The error text of a fail_statement rule matching `sql`, if one fires.
  std::optional<std::string> StatementFailure(std::string_view sql);
  // The refuse_wait rule that fires for a request of `operation` carrying
  // WaitTimeSeconds, if any.
  std::optional<FaultRule> RefuseWait(std::string_view operation);

 private:
  bool Fires(FaultRule& rule);
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;  // guarded by mu_
};

}  // namespace vt::emulator

#endif  // VT_TOOLS_EMULATOR_FAULTS_H_
