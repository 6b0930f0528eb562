// Type table, scan types, database type names and the time parsers.
#include "redshift/driver/types.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt::redshift::driver {
namespace {

using sqlutil::ScanKind;
using sqlutil::ScanType;

TEST(TypesTest, ScanTypesAndDatabaseTypeNames) {
  struct Case {
    std::string_view type, column;
    int32_t nullable;
    ScanType scan;
    std::string_view db_name;
    bool known;
  };
  const Case cases[] = {
      {"INT2", "a", 0, ScanType::Plain(ScanKind::kInt16), "SMALLINT", true},
      {"INT2", "a", 1, ScanType::Pointer(ScanKind::kInt16), "SMALLINT", true},
      {"INT", "a", 1, ScanType::Plain(ScanKind::kInt32), "INTEGER", true},
      {"INT4", "time", 1, ScanType::Plain(ScanKind::kTime), "INTEGER", true},
      {"INT8", "time", 1, ScanType::Plain(ScanKind::kInt64), "BIGINT", true},
      {"NUMERIC", "a", 1, ScanType::Plain(ScanKind::kFloat64), "DECIMAL", true},
      {"NUMERIC", "time", 1, ScanType::Plain(ScanKind::kTime), "DECIMAL", true},
      {"FLOAT4", "a", 0, ScanType::Plain(ScanKind::kFloat32), "REAL", true},
      {"FLOAT4", "a", 1, ScanType::Pointer(ScanKind::kFloat32), "REAL", true},
      {"FLOAT4", "time", 1, ScanType::Plain(ScanKind::kTime), "REAL", true},
      {"FLOAT8", "Time", 1, ScanType::Plain(ScanKind::kFloat64), "DOUBLE", true},
      {"FLOAT", "time", 1, ScanType::Plain(ScanKind::kTime), "DOUBLE", true},
      {"BOOL", "a", 1, ScanType::Plain(ScanKind::kBool), "BOOLEAN", true},
      {"DATE", "a", 1, ScanType::Plain(ScanKind::kString), "DATE", true},
      {"TIMETZ", "a", 1, ScanType::Plain(ScanKind::kTime), "TIMETZ", true},
      {"TIMESTAMPTZ", "a", 1, ScanType::Plain(ScanKind::kTime), "TIMESTAMPTZ", true},
      {"BPCHAR", "a", 1, ScanType::Plain(ScanKind::kString), "CHAR", true},
      {"CHARACTER VARYING", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", true},
      {"SUPER", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", true},
      {"GEOMETRY", "a", 1, ScanType::Plain(ScanKind::kString), "GEOMETRY", true},
      {"NAME", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", false},
      {"VARBYTE", "a", 1, ScanType::Plain(ScanKind::kString), "VARCHAR", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanTypeFor(c.type, c.column, c.nullable), c.scan) << c.type << " " << c.column;
    bool known = false;
    EXPECT_EQ(DatabaseTypeName(c.type, &known), c.db_name) << c.type;
    EXPECT_EQ(known, c.known) << c.type;
  }
}

TEST(TypesTest, TimeParsers) {
  struct Case {
    std::string_view kind, text;
    std::string want;  // RFC 3339 of the instant, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"date", "2024-01-02", "2024-01-02T00:00:00Z", true},
      {"date", "2024-02-30", "parsing time \"2024-02-30\": day out of range", false},
      {"date", "2024-1-02",
       "parsing time \"2024-1-02\" as \"2006-01-02\": cannot parse \"1-02\" as \"01\"", false},
      {"date", "24-01-02",
       "parsing time \"24-01-02\" as \"2006-01-02\": cannot parse \"24-01-02\" as \"2006\"", false},
      {"ts", "2024-01-02 03:04:05.123456", "2024-01-02T03:04:05.123456Z", true},
      {"ts", "2024-01-02 3:04:05", "2024-01-02T03:04:05Z", true},
      {"ts", "2024-01-02 24:00:00", "parsing time \"2024-01-02 24:00:00\": hour out of range",
       false},
      {"ts", "2024-01-02 03:04:05+00",
       "parsing time \"2024-01-02 03:04:05+00\": extra text: \"+00\"", false},
      {"tstz", "1999-12-31 23:59:59.5+00", "1999-12-31T23:59:59.5Z", true},
      {"tstz", "2024-01-02 03:04:05",
       "parsing time \"2024-01-02 03:04:05\" as \"2006-01-02 15:04:05+00\": cannot parse \"\" as "
       "\"+00\"",
       false},
      {"clock", "03:04:05+00", "parsing time \"03:04:05+00\": extra text: \"+00\"", false},
  };
  for (const Case& c : cases) {
    Result<Time> t = c.kind == "date"    ? ParseDate(c.text)
                     : c.kind == "clock" ? ParseClock(c.text, false)
                                         : ParseTimestamp(c.text, c.kind == "tstz");
    if (c.ok) {
      ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().Message();
      EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
    } else {
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().Message(), c.want);
    }
  }
}

TEST(TypesTest, ClockTimesLieOnTheEpochDayAndTakeAZoneOffsetForTimetz) {
  // Year 0 would wrap the nanosecond count into a meaningless date.
  auto at = [](int64_t secs) { return EpochSeconds(secs); };
  EXPECT_EQ(*ParseClock("03:04:05", false), at(3 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(*ParseClock("03:04:05+00", true), at(3 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(*ParseClock("03:04:05+02", true), at(1 * 3600 + 4 * 60 + 5));
  EXPECT_EQ(*ParseClock("03:04:05-01:30", true), at(4 * 3600 + 34 * 60 + 5));
  EXPECT_FALSE(ParseClock("03:04:05+2", true).ok());
}

TEST(TypesTest, NumericTextAndEpochTruncation) {
  EXPECT_EQ(*ParseFloat64("12.345"), 12.345);
  EXPECT_EQ(*ParseFloat64("+1e3"), 1000);
  EXPECT_EQ(ParseFloat64("1,5").error().Message(),
            "strconv.ParseFloat: parsing \"1,5\": invalid syntax");
  EXPECT_EQ(ParseFloat64("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(TruncateToInt64(-1.9), -1);
  EXPECT_EQ(TruncateToInt64(1e300), INT64_MIN);
  EXPECT_EQ(TruncateToInt64(std::nan("")), INT64_MIN);
}

}  // namespace
}  // namespace vt::redshift::driver
