/*
 * Keeps a list of fault rules behind one mutex and decides, call by call, whether one of them
 * strikes. SetRules parses and installs the list; Take, StatementFailure and RefuseWait each
 * search it in order for their own kinds and use up shots through Fires. Nothing is slept, sent or
 * failed here: callers get a rule, a text or a delay and act on it.
 */
#include "tools/emulator/faults.h"

#include <random>

#include "core/format.h"
#include "core/json.h"

namespace vt::emulator {
namespace {

// Kinds that SetRules accepts. Take returns whatever it does not skip by name, so a kind with its
// own lookup must be excluded there too.
const char* const kKinds[] = {"throttle", "server_error", "latency",        "drop",
                              "truncate", "malformed",    "fail_statement", "refuse_wait"};

}  // namespace

// Rules are built in a local list and installed only when all have parsed, so an error leaves the
// old ones active.
Error FaultInjector::SetRules(std::string_view json) {
  VT_ASSIGN_OR_RETURN(JsonDocument doc, JsonDocument::Parse(json));
  JsonValue list = doc.root().IsObject() ? doc.root()["rules"] : doc.root();
  if (!list.valid() || !list.IsArray()) return Error::New("faults: expected an array of rules");
  std::vector<FaultRule> rules;
  for (const JsonValue& v : list.Elements()) {
    FaultRule r;
    r.kind = v["kind"].StringOr();
    bool known = false;
    for (const char* k : kKinds) known |= r.kind == k;
    if (!known) return Errorf("faults: unknown kind %q", r.kind);
    r.operation = v["operation"].StringOr("*");
    r.count = v["count"].Int64Or(-1);
    r.probability = v["probability"].DoubleOr(1.0);
    r.latency_ms = v["latencyMs"].Int64Or(0);
    if (r.latency_ms < 0 || r.latency_ms > 600000)
      return Error::New("faults: latencyMs must be 0..600000");
    r.match = v["match"].StringOr();
    r.message = v["message"].StringOr(
        r.kind == "refuse_wait"
            ? "1 validation error detected: Unknown parameter in input: \"WaitTimeSeconds\""
            : "ERROR: statement failed by fault injection");
    r.code = v["code"].StringOr("ValidationException");
    rules.push_back(std::move(r));
  }
  // Locking only for the swap keeps parsing from holding up requests.
  std::lock_guard<std::mutex> lock(mu_);
  rules_ = std::move(rules);
  return nullptr;
}

void FaultInjector::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  rules_.clear();
}

// The count written is what remains: a rule set with 2 that fired once shows 1.
std::string FaultInjector::RulesJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  JsonWriter w;
  w.BeginObject().Key("rules").BeginArray();
  for (const FaultRule& r : rules_) {
    w.BeginObject();
    w.Key("kind").String(r.kind).Key("operation").String(r.operation).Key("count").Int(r.count);
    w.Key("probability").Double(r.probability).Key("latencyMs").Int(r.latency_ms);
    if (!r.match.empty()) w.Key("match").String(r.match).Key("message").String(r.message);
    if (r.kind == "refuse_wait") w.Key("code").String(r.code).Key("message").String(r.message);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// The caller must hold mu_, as the count changes here. The draw comes before the decrement, so a
// missed draw costs no shot; a negative count is never lowered and thus never runs out.
bool FaultInjector::Fires(FaultRule& rule) {
  if (rule.count == 0) return false;
  if (rule.probability < 1.0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    if (std::uniform_real_distribution<double>(0, 1)(rng) >= rule.probability) return false;
  }
  if (rule.count > 0) --rule.count;
  return true;
}

// List order matters: a latency rule placed after the rule that is returned adds nothing. The
// result is a copy, valid after the lock is released.
std::optional<FaultRule> FaultInjector::Take(std::string_view operation, int64_t* latency_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  for (FaultRule& r : rules_) {
    if (r.kind == "fail_statement" || r.kind == "refuse_wait") continue;
    if (r.operation != "*" && r.operation != operation) continue;
    if (!Fires(r)) continue;
    if (r.kind == "latency") {
      *latency_ms += r.latency_ms;
      continue;
    }
    return r;
  }
  return std::nullopt;
}

std::optional<std::string> FaultInjector::StatementFailure(std::string_view sql) {
  std::lock_guard<std::mutex> lock(mu_);
  for (FaultRule& r : rules_) {
    if (r.kind != "fail_statement") continue;
    // Matching before Fires keeps unrelated SQL from using shots.
    if (sql.find(r.match) == std::string_view::npos) continue;
    if (Fires(r)) return r.message;
  }
  return std::nullopt;
}

// Does not check that the request carries WaitTimeSeconds; calling it for one that does not could
// waste a shot.
std::optional<FaultRule> FaultInjector::RefuseWait(std::string_view operation) {
  std::lock_guard<std::mutex> lock(mu_);
  for (FaultRule& r : rules_) {
    if (r.kind != "refuse_wait") continue;
    if (r.operation != "*" && r.operation != operation) continue;
    if (Fires(r)) return r;
  }
  return std::nullopt;
}

}  // namespace vt::emulator
