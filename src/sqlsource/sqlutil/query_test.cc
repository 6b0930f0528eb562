/*
 * Covers the decoding of query JSON, the forwarding of headers into connection arguments, and the
 * option map and error frame helpers. Parse feeds a JSON text through GetQuery with fixed request
 * fields, and the format cases wrap their value in a one-member object on the way in. Error
 * messages are compared in full in many cases, so a change of wording in the code under test shows
 * up here.
 */
#include "sqlsource/sqlutil/query.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/error_source.h"
#include "sqlsource/sqlutil/errors.h"

namespace vt::sqlutil {
namespace {

Result<Query> Parse(std::string json) {
  backend::DataQuery dq;
  dq.RefID = "A";
  dq.MaxDataPoints = 100;
  dq.Interval = std::chrono::milliseconds(1500);
  dq.JSON = std::move(json);
  return GetQuery(dq);
}

TEST(QueryTest, DecodesModelAndCopiesRequestFields) {
  // RAWSQL stands before rawSql so that a plain first match would fail the test. The repeated name
  // also shifts the position of connectionArgs, whose odd spacing shows that its bytes are cut
  // from the source and not encoded again. "Table " needs both trimming and lower-casing.
  auto q = Parse(R"({"RAWSQL":"select 1","rawSql":"select 2","format":"Table ",
                    "connectionArgs": { "a" : [1, 2] } ,"fillMode":{"Mode":2,"Value":1.5},
                    "schema":"public","table":"t","column":"c","other":true})");
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->RawSQL, "select 2");  // exact name before case-insensitive
  EXPECT_EQ(q->Format, FormatQueryOption::kTable);
  EXPECT_EQ(q->ConnectionArgs, R"({ "a" : [1, 2] })");  // raw bytes kept
  ASSERT_TRUE(q->FillMissing);
  EXPECT_EQ(q->FillMissing->mode, data::FillMode::kValue);
  EXPECT_EQ(q->FillMissing->value, 1.5);
  EXPECT_EQ(q->Schema + q->Table + q->Column, "publictc");
  EXPECT_EQ(q->RefID, "A");
  EXPECT_EQ(q->MaxDataPoints, 100);
  EXPECT_EQ(q->Interval, std::chrono::milliseconds(1500));
}

TEST(QueryTest, HostTimesBeyondTheNanosecondRangeAreClamped) {
  // Values a host can send; each once overflowed a nanosecond count.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  backend::DataQuery dq;
  dq.JSON = R"({"rawSql":"select 1"})";
  // One above the minimum, in milliseconds, is far outside what nanoseconds can hold, so the
  // interval must come back as -9223372036854 ms.
  dq.Interval = std::chrono::milliseconds(kMin + 1);
  dq.TimeRange = {Time::FromUnixMillis(kMin + 1), Time::FromUnixMillis(kMax)};
  auto q = GetQuery(dq);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  EXPECT_EQ(q->Interval, std::chrono::milliseconds(-(kMax / 1'000'000)));
  // Clamped to the first and last whole milliseconds of the range.
  EXPECT_EQ(q->TimeRange.From.unix_nanos, Time::kMinUnixMillis * 1'000'000);
  EXPECT_EQ(q->TimeRange.To.unix_nanos, Time::kMaxUnixMillis * 1'000'000);
  // The clamped ends lie almost twice the int64 maximum apart, so the duration must stop at that
  // maximum instead of wrapping to a negative number.
  EXPECT_EQ(q->TimeRange.Duration().count(), kMax);
  // With the ends swapped, the difference must stop at the minimum.
  EXPECT_EQ(
      (backend::TimeRange{Time::FromUnixNanos(kMax), Time::FromUnixNanos(kMin)}).Duration().count(),
      kMin);
  // From zero to the minimum is exactly the minimum, so this value is reached without any
  // clamping.
  EXPECT_EQ(
      (backend::TimeRange{Time::FromUnixNanos(0), Time::FromUnixNanos(kMin)}).Duration().count(),
      kMin);
  // Times before 1970 convert exactly: -1500 ms is -1.5 s.
  EXPECT_EQ(Time::FromUnixMillis(-1500).unix_nanos, -1'500'000'000);
}

TEST(QueryTest, FormatForms) {
  struct Case {
    std::string json;
    int want;  // -1: error
    std::string error;
  };
  // Each json text is pasted in unquoted as the value of format, so strings carry their own
  // quotes. 7 and -1 take different branches in DecodeFormat and therefore give different
  // messages.
  const Case cases[] = {
      {"0", 0, ""},
      {"\"\"", 0, ""},
      {"\"timeseries\"", 0, ""},
      {"null", 0, ""},
      {"\"1\"", 1, ""},
      {"2", 2, ""},
      {"\" LOGS\"", 2, ""},
      {"\"traces\"", 3, ""},
      {"\"multi\"", 4, ""},
      {"7", -1, "invalid format value: 7 (max: 4)"},
      {"\"graph\"", -1, "invalid format value: graph"},
      {"true", -1,
       "invalid value for \"format\": expected a format name or a number, got a boolean"},
      {"-1", -1, "invalid format value: -1 (expected a whole number from 0 to 4)"},
  };
  for (const Case& c : cases) {
    auto q = Parse("{\"format\":" + c.json + "}");
    if (c.want < 0) {
      ASSERT_FALSE(q.ok()) << c.json;
      EXPECT_EQ(q.error().Message(),
                "error unmarshaling query JSON to the Query Model: " + c.error);
      EXPECT_TRUE(IsDownstreamError(q.error()));
      EXPECT_TRUE(Is(q.error(), ErrQueryJSON));
    } else {
      ASSERT_TRUE(q.ok()) << c.json << ": " << q.error().Message();
      EXPECT_EQ(static_cast<int>(q->Format), c.want) << c.json;
    }
  }
  // A number is not converted to text for a string member; it is an error.
  EXPECT_FALSE(Parse("{\"rawSql\": 5}").ok());
  EXPECT_FALSE(Parse("{not json").ok());
  // Blank input gets its own message, given before the JSON parser runs.
  auto blank = Parse(" ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(),
            "error unmarshaling query JSON to the Query Model: invalid query: expected a JSON "
            "object, got no text");
}

TEST(QueryTest, ApplyHeaders) {
  backend::HeaderMap headers{{"Authorization", {"Bearer x"}}, {"X-A", {"1", "<2>"}}};
  // Each header becomes an array even for a single value, and the angle brackets appear in escaped
  // form.
  const std::string enc = R"({"Authorization":["Bearer x"],"X-A":["1","\u003c2\u003e"]})";
  struct Case {
    std::string in, out;
  };
  // The first three cases take the text path: outer blanks go, but the blank after "a": stays. The
  // fourth already holds the key, so it is decoded and comes back with its members in sorted
  // order.
  const Case cases[] = {
      {"", R"({"vantrel-http-headers":)" + enc + "}"},
      {"{ }", R"({"vantrel-http-headers":)" + enc + "}"},
      {R"( {"a": 1 } )", R"({"a": 1,"vantrel-http-headers":)" + enc + "}"},
      // The key already present: decoded, replaced and re-encoded sorted.
      {R"({"z":1,"vantrel-http-headers":{},"b":[true]})",
       R"({"b":[true],"vantrel-http-headers":)" + enc + R"(,"z":1})"},
      // Not an object: left unchanged (a warning is logged).
      {"[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    Query q;
    q.ConnectionArgs = c.in;
    ApplyHeaders(&q, headers);
    EXPECT_EQ(q.ConnectionArgs, c.out) << c.in;
  }
}

TEST(QueryTest, ParseOptionsAndErrorFrame) {
  auto o = ParseOptions(R"({"schema":"public","x":""})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)["schema"], "public");
  EXPECT_TRUE(ParseOptions("").ok());
  // A number is refused, not turned into the text 1, and the message names the offending key.
  auto bad = ParseOptions(R"({"n":1})");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), ErrQueryOptions));
  EXPECT_EQ(
      bad.error().Message(),
      "error reading query options: invalid value for \"n\": expected a string, got a number");

  Query q;
  q.RefID = "B";
  q.RawSQL = "select 3";
  auto f = ErrorFrameFromQuery(q);
  EXPECT_EQ(f->name, "B");
  EXPECT_TRUE(f->fields.empty());
  EXPECT_EQ(f->meta->executed_query_string, "select 3");
}

}  // namespace
}  // namespace vt::sqlutil
