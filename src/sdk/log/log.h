// Structured logging: JSON records, one per line, on standard error, where
// the host collects them.
//
// A record holds "@level", "@message", "@timestamp" (local time with
// microseconds), "@module" when the logger is named, and the key/value
// pairs of the call, all members in name order. Values are written as JSON;
// an error value as its message. A pair list of odd length puts its last
// item under "EXTRA_VALUE_AT_END". When a value cannot be written as JSON
// (a NaN, say), a record with only the standard members and "@warn" is
// written instead.
//
// Thread-safety: loggers are immutable values; any number of threads may
// log at once. Each record reaches the output in one write.
#ifndef VT_SDK_LOG_LOG_H_
#define VT_SDK_LOG_LOG_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/shared_string.h"

namespace vt::log {

enum class Level : int { kNoLevel = 0, kTrace = 1, kDebug = 2, kInfo = 3, kWarn = 4, kError = 5 };
std::string_view LevelText(Level l);

// A JSON text written as it stands (must be valid JSON).
struct RawJson {
  std::string json;
};

// One key or value of a record.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Error,
                               RawJson, std::vector<std::string>>;
  Value(std::nullptr_t) : v_(nullptr) {}                         // NOLINT
  Value(bool b) : v_(b) {}                                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Value(unsigned v) : v_(static_cast<uint64_t>(v)) {}            // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                     // NOLINT
  Value(const char* s) : v_(std::string(s)) {}                   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}              // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                     // NOLINT
  Value(const SharedString& s) : v_(s.str()) {}                  // NOLINT
  Value(Error e) : v_(std::move(e)) {}                           // NOLINT
  Value(RawJson j) : v_(std::move(j)) {}                         // NOLINT
  Value(std::vector<std::string> list) : v_(std::move(list)) {}  // NOLINT
  // A duration is written as its text ("250ms", "1.5s").
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : Value(DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  const Storage& storage() const { return v_; }
  static std::string DurationText(std::chrono::nanoseconds d);
  // Default text form, used for keys.
  std::string Text() const;

 private:
  Storage v_;
};

using Args = std::vector<Value>;

// Where records go. The default sink writes to file descriptor 2.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called with one complete record (ending in a newline).
  virtual void Write(std::string_view record) = 0;
};
// Replaces the process-wide sink; returns the previous one.
std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink);
// A sink that writes to a file descriptor, one write per record.
std::shared_ptr<Sink> FdSink(int fd);

class Logger {
 public:
  // A logger at level debug with no name and no attributes.
  Logger();

  void Trace(std::string_view msg, Args args = {}) const {
    Log(Level::kTrace, msg, std::move(args));
  }
  void Debug(std::string_view msg, Args args = {}) const {
    Log(Level::kDebug, msg, std::move(args));
  }
  void Info(std::string_view msg, Args args = {}) const { Log(Level::kInfo, msg, std::move(args)); }
  void Warn(std::string_view msg, Args args = {}) const { Log(Level::kWarn, msg, std::move(args)); }
  void Error(std::string_view msg, Args args = {}) const {
    Log(Level::kError, msg, std::move(args));
  }
  void Log(Level level, std::string_view msg, Args args) const;

  bool Enabled(Level l) const { return l >= min_level_; }
  // The most verbose enabled level among debug, info, warn and error, or
  // kNoLevel.
  Level GetLevel() const;

  // A logger that adds `args` to every record.
  Logger With(Args args) const;
  // A logger whose records carry "@module": name.
  Logger Named(std::string name) const;
  Logger WithLevel(Level min) const;
  // `With` of the contextual attributes carried by `ctx`.
  Logger FromContext(const Context& ctx) const;

  // Renders a record exactly as it is written (for tests and sinks).
  std::string Render(Level level, std::string_view msg, const Args& args) const;

 private:
  Level min_level_ = Level::kDebug;
  std::string name_;
  std::shared_ptr<const Args> base_;  // alternating keys and values
};

// The process-wide logger: standard error, JSON, minimum level debug.
const Logger& Default();

// Contextual attributes: alternating keys and values carried by a context.
// Appending never removes earlier ones.
Context WithContextualAttributes(const Context& ctx, Args attrs);
Args ContextualAttributes(const Context& ctx);

}  // namespace vt::log

#endif  // VT_SDK_LOG_LOG_H_
