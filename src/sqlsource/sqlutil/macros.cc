/*
 * Expands macros in SQL text by repeated search and replace. Interpolate lays the caller's macros
 * over the built-in table, then takes one name at a time: it collects that name's uses with their
 * arguments, calls the function for each and puts the results into the text. The next name works
 * on the text this leaves behind, so the order of names decides which macros may appear inside
 * another's arguments or output.
 */
#include "sqlsource/sqlutil/macros.h"

#include <re2/re2.h>

#include <algorithm>

#include "core/format.h"
#include "core/text.h"
#include "core/time.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlutil {

namespace {

// Makes a single pass and never searches the inserted text again, so a replacement that contains
// `from` can't loop. An empty `from` has to leave early, because find would match it at the same
// place forever.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Converting to UTC first keeps the text independent of the zone the range carries.
std::string Start(const Query& q) { return FormatRFC3339(q.TimeRange.From.UTC()); }
std::string End(const Query& q) { return FormatRFC3339(q.TimeRange.To.UTC()); }

// A null Error means success. A macro written without parentheses arrives with no arguments and
// fails here.
Error WantOne(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return Errorf("%w: expected 1 argument, received %d", ErrMacroArgumentCount, args.size());
  }
  return nullptr;
}

Macros BuildDefaults() {
  Macros m;
  // Macros that ignore their arguments still accept a list, which disappears from the SQL along
  // with the name.
  m["interval"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return FormatInterval(q.Interval);
  };
  // The cast drops fractions, so 1500 microseconds gives "1".
  m["interval_ms"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(q.Interval).count());
  };
  m["timeFilter"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    VT_RETURN_IF_ERROR(WantOne(a));
    return Sprintf("%s >= '%s' AND %s <= '%s'", a[0], Start(q), a[0], End(q));
  };
  m["timeFrom"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    VT_RETURN_IF_ERROR(WantOne(a));
    return Sprintf("%s >= '%s'", a[0], Start(q));
  };
  m["timeTo"] = [](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
    VT_RETURN_IF_ERROR(WantOne(a));
    return Sprintf("%s <= '%s'", a[0], End(q));
  };
  // Emits the chosen unit and every coarser one, so that equal months of different years stay
  // apart: "day" gives the day, month and year parts. A unit not in the list leaves `first` at 5
  // and the result empty.
  m["timeGroup"] = [](const Query&, const std::vector<std::string>& a) -> Result<std::string> {
    if (a.size() != 2) {
      return Errorf("%w: expected 2 arguments, received %d", ErrMacroArgumentCount, a.size());
    }
    static const char* const kUnits[] = {"minute", "hour", "day", "month", "year"};
    size_t first = 0;
    while (first < 5 && a[1] != kUnits[first]) ++first;
    std::string out;
    for (size_t i = first; i < 5; ++i) {
      out += Sprintf("datepart(%s, %s)", kUnits[i], a[0]);
      if (i + 1 < 5) out += ",";
    }
    return out;
  };
  m["table"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return q.Table;
  };
  m["column"] = [](const Query& q, const std::vector<std::string>&) -> Result<std::string> {
    return q.Column;
  };
  return m;
}

}  // namespace

// Built once, on first use, and never destroyed, so the reference stays valid even while the
// program shuts down.
const Macros& DefaultMacros() {
  static const Macros* const kMacros = new Macros(BuildDefaults());
  return *kMacros;
}

// Keeps only the largest whole unit and drops the rest: 90 seconds gives "1m", 36 hours "1d" and
// 400 days "1y", with a year counted as 365 days. Zero and negative durations end up at "1ms".
std::string FormatInterval(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const int64_t days = duration_cast<hours>(d).count() / 24;
  if (days >= 365) return std::to_string(days / 365) + "y";
  if (days >= 1) return std::to_string(days) + "d";
  if (d >= hours(1)) return std::to_string(duration_cast<hours>(d).count()) + "h";
  if (d >= minutes(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m";
  if (d >= seconds(1)) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d < milliseconds(1)) return "1ms";
  return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
}

// For "(a, f(b, c)) x" the result is "a" and "f(b, c)" with 12 bytes consumed; the inner comma is
// at depth 2 and doesn't split. "()" gives one empty argument, not none.
std::optional<std::pair<std::vector<std::string>, size_t>> ParseMacroArgs(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty() || text[0] != '(') return std::make_pair(args, size_t{0});
  // Delimiters are ASCII and never occur inside a multi-byte UTF-8
  // sequence, so walking bytes is the same as walking characters.
  int depth = 0;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '(') {
      if (depth > 0) current.push_back(c);
      ++depth;
    } else if (c == ')') {
      if (depth == 1) {
        args.emplace_back(TrimSpace(current));
        return std::make_pair(std::move(args), i + 1);
      }
      current.push_back(c);
      --depth;
    } else if (c == ',' && depth == 1) {
      args.emplace_back(TrimSpace(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  return std::nullopt;
}

std::pair<std::string, Error> Interpolate(const Query& query, const Macros& macros) {
  Macros table = DefaultMacros();
  // A caller's macro replaces a built-in one of the same name.
  for (const auto& [name, fn] : macros) table[name] = fn;
  std::vector<std::string> names;
  names.reserve(table.size());
  for (const auto& [name, fn] : table) names.push_back(name);
  // The map yields names alphabetically and the stable sort keeps that order among equal lengths,
  // so the expansion order is fixed.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string sql = query.RawSQL;
  for (const std::string& name : names) {
    RE2 re("\\$__" + name + "\\b", RE2::Quiet);
    if (!re.ok()) return {sql, Errorf("error parsing regexp: %s", re.error())};
    struct Use {
      std::string full;
      std::vector<std::string> args;
    };
    // All uses are collected before any replacement, because `input` and `match` point into the
    // buffer of `sql`.
    std::vector<Use> uses;
    re2::StringPiece input(sql);
    re2::StringPiece match;
    size_t pos = 0;
    while (pos <= sql.size() && re.Match(input, pos, sql.size(), RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - sql.data());
      size_t after = start + match.size();
      auto parsed = ParseMacroArgs(std::string_view(sql).substr(after));
      if (!parsed) return {sql, ErrMacroArgumentsParse};
      uses.push_back({sql.substr(start, match.size() + parsed->second), std::move(parsed->first)});
      // The scan resumes after the name, not after the list, so the same macro nested in its own
      // arguments is collected too. The extra step for an empty match keeps the loop moving.
      pos = after + (match.empty() ? 1 : 0);
    }
    for (const Use& use : uses) {
      // The function sees the query with the text expanded so far, not the original SQL.
      Result<std::string> res = table[name](WithSQL(query, sql), use.args);
      if (!res.ok()) return {sql, res.error()};
      sql = ReplaceAll(std::move(sql), use.full, *res);
    }
  }
  return {sql, nullptr};
}

}  // namespace vt::sqlutil
