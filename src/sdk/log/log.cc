/*
 * Renders log records as single JSON lines and writes them to a replaceable process-wide sink, by
 * default file descriptor 2. A Logger is a small value: With, Named and WithLevel return changed
 * copies, and the attribute list is shared until With builds a new one. Log drops disabled levels,
 * renders base and call attributes into one sorted object and passes it to the current sink.
 * Attributes can also travel in a Context and are added to a logger by FromContext.
 */
#include "sdk/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>

#include "core/format.h"
#include "core/json.h"
#include "core/syscall.h"
#include "core/time.h"

namespace vt::log {
namespace {

constexpr std::string_view kExtraKey = "EXTRA_VALUE_AT_END";
constexpr std::string_view kUnserializable =
    "logging contained values that don't serialize to json";
const ContextKey<Args> kAttrsKey{"log.contextual-attributes"};

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view record) override {
    // Held for the whole record, because write may accept only part of it and another thread's
    // record could otherwise land in the middle.
    std::lock_guard<std::mutex> l(mu_);
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      ssize_t n = RetryOnEintr([&] { return ::write(fd_, p, left); });
      if (n < 0) return;  // nowhere to report a failing log output
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

std::mutex g_sink_mu;
std::shared_ptr<Sink>& SinkSlot() {
  // Allocated and never freed, so that code running during static destruction can still log.
  // Callers must hold `g_sink_mu`.
  static auto* sink = new std::shared_ptr<Sink>(std::make_shared<FdSinkImpl>(2));
  return *sink;
}
// Returns a copy, so the write happens outside the global lock and the sink stays alive even if
// SetSink replaces it meanwhile.
std::shared_ptr<Sink> CurrentSink() {
  std::lock_guard<std::mutex> l(g_sink_mu);
  return SinkSlot();
}

// Writes v as JSON; false when it cannot be represented.
bool WriteValue(JsonWriter& w, const Value& v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no form for NaN or infinity; false makes Render fall back to a record without
          // attributes.
          if (!std::isfinite(x)) return false;
          w.Double(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, Error>) {
          // An Error that holds no error is written as null, not as an empty string.
          if (x) {
            w.String(x.Message());
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, RawJson>) {
          w.Raw(x.json);
        } else {
          // What remains is the list of strings.
          w.BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        }
        return true;
      },
      v.storage());
}

}  // namespace

std::string_view LevelText(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    default:
      return "";
  }
}

std::string Value::DurationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

std::string Value::Text() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloatG(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Error>) {
          return x.Message();
        } else if constexpr (std::is_same_v<T, RawJson>) {
          return x.json;
        } else {
          std::string out = "[";
          // The separator goes before each element but the first: a and b give "[a b]".
          for (size_t i = 0; i < x.size(); ++i) out += (i ? " " : "") + x[i];
          return out + "]";
        }
      },
      v_);
}

std::shared_ptr<Sink> SetSink(std::shared_ptr<Sink> sink) {
  std::lock_guard<std::mutex> l(g_sink_mu);
  // After the swap the parameter holds the previous sink, which is returned so that a caller can
  // restore it.
  std::swap(SinkSlot(), sink);
  return sink;
}

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }

// The list is empty but never null, as With and Render dereference it unchecked.
Logger::Logger() : base_(std::make_shared<Args>()) {}

Level Logger::GetLevel() const {
  for (Level l : {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError}) {
    if (Enabled(l)) return l;
  }
  return Level::kNoLevel;
}

Logger Logger::With(Args args) const {
  if (args.empty()) return *this;
  Logger out = *this;
  // Works on a copy, since other loggers may share the base list. With a base of a, 1, b the
  // marker goes before the last element, giving a, 1, EXTRA_VALUE_AT_END, b, and new pairs then
  // start at an even position.
  auto merged = std::make_shared<Args>(*base_);
  // An odd list must not shift the pairing of later attributes.
  if (merged->size() % 2 == 1) merged->insert(merged->end() - 1, Value(kExtraKey));
  for (auto& a : args) merged->push_back(std::move(a));
  out.base_ = std::move(merged);
  return out;
}

Logger Logger::Named(std::string name) const {
  Logger out = *this;
  // Names nest with dots: "db" named "pool" becomes "db.pool".
  out.name_ = name_.empty() ? std::move(name) : name_ + "." + name;
  return out;
}

Logger Logger::WithLevel(Level min) const {
  Logger out = *this;
  out.min_level_ = min;
  return out;
}

Logger Logger::FromContext(const Context& ctx) const { return With(ContextualAttributes(ctx)); }

std::string Logger::Render(Level level, std::string_view msg, const Args& args) const {
  // Collect the pairs: base attributes first, then the call's; a later
  // pair with the same key replaces an earlier one.
  struct Pair {
    std::string key;
    // Points into the base list or the call's arguments; both outlive the rendering, so no value
    // is copied.
    const Value* value;
  };
  std::vector<Pair> pairs;
  pairs.reserve((base_->size() + args.size()) / 2 + 1);
  auto add_list = [&](const Args& list) {
    size_t n = list.size();
    size_t i = 0;
    // Stops before a lone last element, which the next line stores under the extra key: k, 1, x
    // gives k=1 and EXTRA_VALUE_AT_END=x.
    for (; i + 1 < n; i += 2) pairs.push_back({list[i].Text(), &list[i + 1]});
    if (i < n) pairs.push_back({std::string(kExtraKey), &list[i]});
  };
  add_list(*base_);
  add_list(args);
  // The sort must be stable: equal keys keep their order of addition, which the duplicate check
  // below relies on.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.key < b.key; });

  const std::string ts = FormatLogTimestamp(Time::NowLocal());
  auto write_head = [&](JsonWriter& w, bool warn) {
    // Standard members in name order: @level, @message, @module, @timestamp, @warn.
    w.BeginObject();
    w.Key("@level").String(LevelText(level));
    w.Key("@message").String(msg);
    if (!name_.empty()) w.Key("@module").String(name_);
    w.Key("@timestamp").String(ts);
    if (warn) w.Key("@warn").String(kUnserializable);
  };

  JsonWriter w(128 + msg.size() + pairs.size() * 24);
  write_head(w, false);
  bool ok = true;
  for (size_t i = 0; i < pairs.size() && ok; ++i) {
    // Keys starting with '@' would sort among the standard members; they
    // are rare enough to accept the small ordering difference.
    if (i + 1 < pairs.size() && pairs[i + 1].key == pairs[i].key) continue;  // last wins
    // For k=1 followed by k=2 only k=2 gets here. A replaced value is never serialized, so it
    // cannot trigger the fallback.
    w.Key(pairs[i].key);
    ok = WriteValue(w, *pairs[i].value);
  }
  // The half-written object is discarded and a new one holds only the standard members plus @warn,
  // so the message survives an attribute that cannot be written.
  if (!ok) {
    JsonWriter fallback;
    write_head(fallback, true);
    fallback.EndObject();
    std::string out = fallback.Take();
    out.push_back('\n');
    return out;
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

void Logger::Log(Level level, std::string_view msg, Args args) const {
  // Checked first, so a disabled level costs no rendering.
  if (!Enabled(level)) return;
  std::string rec = Render(level, msg, args);
  CurrentSink()->Write(rec);
}

const Logger& Default() {
  // Never destroyed, so the reference stays valid during static destruction too.
  static const Logger* logger = new Logger();
  return *logger;
}

Context WithContextualAttributes(const Context& ctx, Args attrs) {
  Args merged = ContextualAttributes(ctx);
  // New attributes go after the inherited ones, so for a repeated key the newer value wins when
  // rendered.
  for (auto& a : attrs) merged.push_back(std::move(a));
  return ctx.WithValue(kAttrsKey, std::move(merged));
}

Args ContextualAttributes(const Context& ctx) {
  const Args* a = ctx.Value(kAttrsKey);
  return a ? *a : Args{};
}

}  // namespace vt::log
