/*
 * Runs SQL text through sqlutil::Interpolate with the Redshift macro table and compares the
 * resulting SQL, or the error, with literal text. Two tables of cases share the query builder Q:
 * one for expansions, one for rejected arguments. The last test calls ParseInterval and
 * FormatSeconds directly, since calendar units depend on a chosen `now` and number formatting has
 * thresholds that are easier to reach without SQL around them.
 */
#include "redshift/datasource/macros.h"

#include <gtest/gtest.h>

#include "sqlsource/sqlutil/errors.h"

namespace vt::redshift {
namespace {

// The range is given in Unix milliseconds. Schema, table and column are fixed, and the expansion
// "select value from public.metrics" depends on these exact values.
sqlutil::Query Q(std::string sql, int64_t from_ms, int64_t to_ms) {
  sqlutil::Query q;
  q.RawSQL = std::move(sql);
  q.TimeRange = {Time::FromUnixMillis(from_ms), Time::FromUnixMillis(to_ms)};
  q.Schema = "public";
  q.Table = "metrics";
  q.Column = "value";
  return q;
}

constexpr int64_t kJan1 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr int64_t kDay = 86'400'000;

// Cases whose output does not depend on the time range pass 0 for both ends. The range ends are
// cut to whole seconds, not rounded: 1'500 and 2'999 ms give 1 and 2, and kJan1 + 1'234 ms prints
// as 00:00:01Z. Widths go through seconds, so 500ms becomes 0.5 and 30d, 2592000 s, becomes
// 2.592e+06.
TEST(RedshiftMacrosTest, Expansions) {
  struct Case {
    std::string sql;
    int64_t from, to;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"$__timeFilter(ts)", kJan1, kJan1 + kDay,
       "ts BETWEEN '2024-01-01T00:00:00Z' AND '2024-01-02T00:00:00Z'"},
      {"$__timeGroup(ts, '5m')", 0, 0, "floor(extract(epoch from ts)/300)*300 AS \"time\""},
      {"$__timeGroup(ts, 1h)", 0, 0, "floor(extract(epoch from ts)/3600)*3600 AS \"time\""},
      {"$__timeGroup(ts, 500ms)", 0, 0, "floor(extract(epoch from ts)/0.5)*0.5 AS \"time\""},
      {"$__timeGroup(ts, '1d')", 0, 0, "floor(extract(epoch from ts)/86400)*86400 AS \"time\""},
      {"$__unixEpochGroup(t, 30d)", 0, 0, "floor(t/2.592e+06)*2.592e+06 AS \"time\""},
      {"$__unixEpochGroup(t, 1w)", 0, 0, "floor(t/604800)*604800 AS \"time\""},
      {"$__unixEpochFilter(t)", 60'000, 120'000, "t >= 60 AND t <= 120"},
      {"$__unixEpochFilter(t)", 1'500, 2'999, "t >= 1 AND t <= 2"},
      {"$__timeEpoch(c)", 0, 0, "extract(epoch from c) as \"time\""},
      {"$__timeFrom(anything) - $__timeTo()", kJan1 + 1'234, kJan1 + kDay,
       "'2024-01-01T00:00:01Z' - '2024-01-02T00:00:00Z'"},
      {"select $__column from $__schema.$__table", 0, 0, "select value from public.metrics"},
      {"$__interval_ms", 0, 0, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto [sql, err] = sqlutil::Interpolate(Q(c.sql, c.from, c.to), RedshiftMacros());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(sql, c.want);
  }
}

TEST(RedshiftMacrosTest, Errors) {
  struct Case {
    std::string sql;
    std::string want;
    // Whether the error must match sqlutil::ErrMacroArgumentCount under Is; checked both ways, so
    // a bad interval must not pass as a wrong argument count.
    bool count;
  };
  const std::vector<Case> cases = {
      {"$__timeGroup(ts)",
       "macro $__timeGroup needs time column and interval: unexpected number of arguments", true},
      {"$__unixEpochGroup(a,b,c)",
       "macro $__unixEpochGroup needs time column and interval: unexpected number of arguments",
       true},
      {"$__timeEpoch(a, b)", "expected 1 argument, received 2: unexpected number of arguments",
       true},
      {"$__timeFilter", "expected 1 argument, received 0: unexpected number of arguments", true},
      {"$__unixEpochFilter()", "", false},  // one empty argument is one argument
      {"$__timeGroup(ts, 'abc')", "error parsing interval 'abc'", false},
      {"$__timeGroup(ts, '')", "error parsing interval ''", false},
      {"$__timeGroup(ts, 5 m)", "error parsing interval 5 m", false},
      // A bucket must have a width: no division by zero or a negative
      // width is sent to the cluster.
      {"$__timeGroup(ts, 0)", "interval must be positive: 0", false},
      {"$__timeGroup(ts, '0s')", "interval must be positive: '0s'", false},
      {"$__timeGroup(ts, '-5m')", "interval must be positive: '-5m'", false},
      {"$__timeGroup(ts, 0d)", "interval must be positive: 0d", false},
      {"$__unixEpochGroup(t, -1h)", "interval must be positive: -1h", false},
      {"$__unixEpochGroup(t, 0.1ns)", "interval must be positive: 0.1ns", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto [sql, err] = sqlutil::Interpolate(Q(c.sql, 0, 0), RedshiftMacros());
    // An empty `want` marks a case that must succeed; its SQL is not compared.
    if (c.want.empty()) {
      EXPECT_FALSE(err);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(Is(err, sqlutil::ErrMacroArgumentCount), c.count);
  }
}

TEST(RedshiftMacrosTest, IntervalsAndNumbers) {
  // Day offsets count from January 1, so 30 gives January 31 and 59 gives February 29, as 2024 is
  // a leap year.
  const Time jan31 = Time::FromUnixMillis(kJan1 + 30 * kDay);
  const Time feb29 = Time::FromUnixMillis(kJan1 + 59 * kDay);
  struct Case {
    const char* text;
    Time now;
    int64_t seconds;
  };
  // A day missing from the target month runs over into the next one: a month from January 31 would
  // be February 31, which becomes March 2, 31 days later. From February 1 it is 29 days. A year
  // from February 29 ends on March 1, 2025, hence 366 days.
  for (Case c :
       {Case{"1M", jan31, 31 * 86400},
        Case{"1M", Time::FromUnixMillis(kJan1 + 31 * kDay), 29 * 86400},
        Case{"1y", feb29, 366 * 86400}, Case{"1y", Time::FromUnixMillis(kJan1), 366 * 86400},
        Case{"2w", jan31, 14 * 86400}, Case{"1h30m", jan31, 5400}, Case{"90s", jan31, 90}}) {
    SCOPED_TRACE(c.text);
    auto d = ParseInterval(c.text, c.now);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*d).count(), c.seconds);
  }
  // Calendar units take whole digits only, so "1.5d" fails, as does "d" with no digits at all.
  for (const char* bad : {"", "d", "1x", "m5", "1.5d", "1..5s"}) {
    EXPECT_FALSE(ParseInterval(bad, jan31).ok()) << bad;
  }
  struct Num {
    double v;
    const char* want;
  };
  // Pairs on both sides of each switch to exponent form: 999999 against 1e6, and 0.0001 against
  // 0.00001.
  for (Num n :
       {Num{60, "60"}, Num{3600, "3600"}, Num{86400, "86400"}, Num{0.5, "0.5"},
        Num{999999, "999999"}, Num{1e6, "1e+06"}, Num{2.592e6, "2.592e+06"}, Num{0.0001, "0.0001"},
        Num{0.00001, "1e-05"}, Num{1.5e-9, "1.5e-09"}, Num{3.1536e7, "3.1536e+07"}}) {
    EXPECT_EQ(FormatSeconds(n.v), n.want);
  }
}

}  // namespace
}  // namespace vt::redshift
