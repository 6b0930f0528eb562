/*
 * Runs macro expansion on a query with a fixed time range, interval and table, and compares the
 * resulting SQL or error text literally. TenToEleven builds that query and Expand wraps the cases
 * that must succeed, so those tests differ just in their SQL and macro set. FormatInterval and
 * ParseMacroArgs, which deal with interval text and bracketed arguments, are also tested on their
 * own.
 */
#include "sqlsource/sqlutil/macros.h"

#include <gtest/gtest.h>

#include "core/error_source.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlutil {
namespace {

using namespace std::chrono_literals;

Query TenToEleven(std::string sql) {
  Query q;
  q.RawSQL = std::move(sql);
  const int64_t ten = 1714557600;  // 2024-05-01T10:00:00Z
  // The extra half second has to vanish in the output: 10:00:00.5 is expected as 10:00:00Z.
  q.TimeRange.From = Time{ten * 1000000000LL + 500000000, 0};
  q.TimeRange.To = Time{(ten + 3600) * 1000000000LL, 7200};  // zone dropped: UTC
  q.Interval = 90s;
  q.Table = "metrics";
  return q;
}

std::string Expand(const std::string& sql, const Macros& m = {}) {
  auto [out, err] = Interpolate(TenToEleven(sql), m);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(MacrosTest, DefaultMacros) {
  EXPECT_EQ(Expand("WHERE $__timeFilter(ts)"),
            "WHERE ts >= '2024-05-01T10:00:00Z' AND ts <= '2024-05-01T11:00:00Z'");
  EXPECT_EQ(Expand("$__timeFrom( ts ) $__timeTo(ts)"),
            "ts >= '2024-05-01T10:00:00Z' ts <= '2024-05-01T11:00:00Z'");
  EXPECT_EQ(Expand("$__timeGroup(ts, day)"),
            "datepart(day, ts),datepart(month, ts),datepart(year, ts)");
  // A part such as week expands to nothing without an error, since Expand also checks that none
  // was returned.
  EXPECT_EQ(Expand("$__timeGroup(ts, week)"), "");
  // interval must not match inside interval_ms (longest names first, \b).
  EXPECT_EQ(Expand("$__interval_ms $__interval $__interval_ms"), "90000 1m 90000");
  EXPECT_EQ(Expand("select * from $__table"), "select * from metrics");
  // A blank before the parenthesis leaves it in the SQL.
  EXPECT_EQ(Expand("$__column (x)"), " (x)");
}

TEST(MacrosTest, IntervalForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  };
  // The text keeps just the largest whole unit: 90s is 1m, 2h 5min is 2h, and 800 days are 2y.
  // Anything below a millisecond is raised to 1ms.
  for (const Case& c : {Case{500us, "1ms"}, Case{250ms, "250ms"}, Case{90s, "1m"},
                        Case{2h + 5min, "2h"}, Case{48h, "2d"}, Case{24h * 800, "2y"}}) {
    EXPECT_EQ(FormatInterval(c.d), c.text);
  }
  // The numeric macro has no such minimum, so the same 500us gives 0 here.
  Query q;
  q.RawSQL = "$__interval_ms";
  q.Interval = 500us;
  EXPECT_EQ(Interpolate(q, {}).first, "0");
}

TEST(MacrosTest, ArgumentParsing) {
  auto p = ParseMacroArgs("(a, f(b, c)) rest");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, (std::vector<std::string>{"a", "f(b, c)"}));
  // The second result is the length up to and including the closing bracket, so " rest" starts at
  // offset 12.
  EXPECT_EQ(p->second, 12u);
  p = ParseMacroArgs("()");
  ASSERT_TRUE(p);
  // Empty brackets count as one empty argument, not as none.
  EXPECT_EQ(p->first, (std::vector<std::string>{""}));
  p = ParseMacroArgs("('a,b')");  // quotes are not special
  EXPECT_EQ(p->first, (std::vector<std::string>{"'a", "b'"}));
  EXPECT_FALSE(ParseMacroArgs("(a, (b)"));
}

TEST(MacrosTest, Errors) {
  auto [sql, err] = Interpolate(TenToEleven("$__timeTo(x) and $__timeFilter(a, b)"), {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrMacroArgumentCount));
  EXPECT_EQ(err.Message(), "unexpected number of arguments: expected 1 argument, received 2");
  // Longer names go first, so timeFilter failed before timeTo was expanded.
  EXPECT_EQ(sql, "$__timeTo(x) and $__timeFilter(a, b)");

  auto [sql2, err2] = Interpolate(TenToEleven("$__timeTo(x) $__timeFilter(ts"), {});
  EXPECT_TRUE(Is(err2, ErrMacroArgumentsParse));
  EXPECT_EQ(err2.Message(), "failed to parse macro arguments (missing close bracket?)");

  // A name with an unmatched bracket is an error even though the SQL never uses that macro, and
  // the SQL comes back unchanged.
  Macros bad{{"bad(", [](const Query&, const std::vector<std::string>&) -> Result<std::string> {
                return std::string("x");
              }}};
  auto [sql3, err3] = Interpolate(TenToEleven("select 1"), bad);
  EXPECT_TRUE(err3);
  EXPECT_EQ(sql3, "select 1");
}

TEST(MacrosTest, DriverMacrosAndRepeatedUses) {
  int calls = 0;
  // The table entry here takes the place of the default, which would give metrics. Its name is
  // longer than now, so it is expanded first and the check inside this callback holds.
  Macros m{{"now",
            [&](const Query& q, const std::vector<std::string>& a) -> Result<std::string> {
              ++calls;
              // Macros see the SQL as expanded so far.
              EXPECT_EQ(q.RawSQL.find("$__table"), std::string::npos);
              return "NOW(" + (a.empty() ? std::string() : a[0]) + ")";
            }},
           {"table", [](const Query&, const std::vector<std::string>&) -> Result<std::string> {
              return std::string("overridden");
            }}};
  EXPECT_EQ(Expand("$__table $__now(1) $__now(1) $__now(2) $__now", m),
            "overridden NOW(1) NOW(1) NOW(2) NOW()");
  EXPECT_EQ(calls, 4);  // one call per use, identical texts replaced together
}

}  // namespace
}  // namespace vt::sqlutil
