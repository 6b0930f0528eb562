// Unit tests of the emulator's pure parts; the wire behaviour is proven by
// the AWS SDK conformance test (tests/interop/aws).
#include <gtest/gtest.h>

#include "tools/emulator/api_error.h"
#include "tools/emulator/cells.h"
#include "tools/emulator/config.h"
#include "tools/emulator/data_api.h"
#include "tools/emulator/faults.h"

namespace vt::emulator {
namespace {

// Each row runs DescribeType and then AppendField, so the kind derived from the OID picks the JSON
// member that is written. Numeric and date or time values must stay strings: "12.340" as a double
// would lose its last zero. NaN and the infinities are quoted because JSON has no number for them.
TEST(CellsTest, RendersEachTypeAsTheDataApiDoes) {
  struct Case {
    Oid oid;
    const char* text;
    bool null;
    const char* type_name;
    const char* want;
  } cases[] = {
      {21, "-7", false, "int2", R"({"longValue":-7})"},
      {23, "42", false, "int4", R"({"longValue":42})"},
      {20, "9007199254740993", false, "int8", R"({"longValue":9007199254740993})"},
      {700, "1.5", false, "float4", R"({"doubleValue":1.5})"},
      {701, "1e+20", false, "float8", R"({"doubleValue":1e+20})"},
      {701, "NaN", false, "float8", R"({"doubleValue":"NaN"})"},
      {701, "-Infinity", false, "float8", R"({"doubleValue":"-Infinity"})"},
      {700, "Infinity", false, "float4", R"({"doubleValue":"Infinity"})"},
      {16, "t", false, "bool", R"({"booleanValue":true})"},
      {16, "f", false, "bool", R"({"booleanValue":false})"},
      {1700, "12.340", false, "numeric", R"({"stringValue":"12.340"})"},
      {1043, "a\"b\n", false, "varchar", R"({"stringValue":"a\"b\n"})"},
      {25, "text", false, "varchar", R"({"stringValue":"text"})"},
      {1042, "ab   ", false, "bpchar", R"({"stringValue":"ab   "})"},
      {1082, "2024-01-02", false, "date", R"({"stringValue":"2024-01-02"})"},
      {1083, "03:04:05", false, "time", R"({"stringValue":"03:04:05"})"},
      {1266, "03:04:05+00", false, "timetz", R"({"stringValue":"03:04:05+00"})"},
      {1114, "2024-01-02 03:04:05.5", false, "timestamp",
       R"({"stringValue":"2024-01-02 03:04:05.5"})"},
      {1184, "2024-01-02 03:04:05+00", false, "timestamptz",
       R"({"stringValue":"2024-01-02 03:04:05+00"})"},
      {3802, "{\"a\": 1}", false, "super", R"({"stringValue":"{\"a\": 1}"})"},
      {23, "", true, "int4", R"({"isNull":true})"},
  };
  // The null row passes int4 with empty text and expects only isNull, so the null flag has to win
  // over the column's kind.
  for (const Case& c : cases) {
    ColumnInfo col;
    DescribeType(c.oid, -1, "", &col);
    EXPECT_EQ(col.type_name, c.type_name) << c.oid;
    std::string out;
    AppendField(out, col.kind, c.text, c.null);
    EXPECT_EQ(out, c.want) << c.oid;
  }
  // For OID 2950 the expected name is the one passed as third argument.
  ColumnInfo unknown;
  DescribeType(2950, -1, "uuid", &unknown);
  EXPECT_EQ(unknown.type_name, "uuid");
  ColumnInfo numeric;
  // PostgreSQL packs a numeric's modifier as precision in the high 16 bits and scale in the low
  // ones, then adds 4. Here 12 * 65536 + 3 + 4 = 786439, so the 4 must come off before splitting
  // into 12 and 3.
  DescribeType(1700, ((12 << 16) | 3) + 4, "", &numeric);
  EXPECT_EQ(numeric.precision, 12);
  EXPECT_EQ(numeric.scale, 3);
}

TEST(ConfigTest, RejectsWhatCannotWork) {
  // The entries with both postgres and accessKeys are complete apart from one added setting, so
  // the refusal is due to that setting: the listen host, a cluster with only an identifier, or
  // zero workers.
  const char* bad[] = {
      "[]",
      R"({"postgres":{"conninfo":"host=/tmp"}})",                       // no keys
      R"({"accessKeys":[{"accessKeyId":"A","secretAccessKey":"S"}]})",  // no postgres
      R"({"listen":{"host":"0.0.0.0"},"postgres":{"conninfo":"x"},"accessKeys":[{"accessKeyId":"A","secretAccessKey":"S"}]})",
      R"({"postgres":{"conninfo":"x"},"accessKeys":[{"accessKeyId":"A","secretAccessKey":"S"}],"clusters":[{"identifier":"c"}]})",
      R"({"postgres":{"conninfo":"x"},"accessKeys":[{"accessKeyId":"A","secretAccessKey":"S"}],"limits":{"workers":0}})",
      "{",
  };
  for (const char* text : bad) EXPECT_FALSE(ParseConfig(text).ok()) << text;
  // One conninfo and one key pair are enough besides the secret, as listen, limits and clusters
  // are absent here.
  auto ok = ParseConfig(
      R"({"postgres":{"conninfo":"x"},"accessKeys":[{"accessKeyId":"A","secretAccessKey":"S"}],
      "secrets":[{"name":"s","secretString":{"username":"u"},"tags":{"RedshiftQueryOwner":"x"}}]})");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The region and account number come from defaults, since the JSON names neither. Only the start
  // is compared, which leaves whatever follows "s-" free.
  EXPECT_TRUE(
      ok->secrets[0].arn.starts_with("arn:aws:secretsmanager:us-east-1:123456789012:secret:s-"));
  // A secretString given as an object is kept as its JSON text.
  EXPECT_EQ(ok->secrets[0].secret_string, R"({"username":"u"})");
}

// All rules are set at once to show that they do not disturb each other: the unlimited latency
// rule comes first and matches each operation, yet must not hide the throttle rule behind it.
TEST(FaultsTest, CountsOperationsAndLatency) {
  FaultInjector f;
  ASSERT_TRUE(f.SetRules(R"([{"kind":"latency","latencyMs":5},
      {"kind":"throttle","operation":"ExecuteStatement","count":2},
      {"kind":"fail_statement","match":"boom","message":"ERROR: boom"}])")
                  .ok());
  int64_t latency = 0;
  // Only the latency rule matches DescribeStatement. It adds 5 and the search goes on to the end,
  // hence a delay without a returned rule.
  EXPECT_FALSE(f.Take("DescribeStatement", &latency).has_value());
  EXPECT_EQ(latency, 5);
  // The count of 2 covers this call and the next; the third finds the rule spent. Latency keeps
  // adding up in the same variable, so it is checked only after the first call.
  EXPECT_EQ(f.Take("ExecuteStatement", &latency)->kind, "throttle");
  EXPECT_EQ(f.Take("ExecuteStatement", &latency)->kind, "throttle");
  EXPECT_FALSE(f.Take("ExecuteStatement", &latency).has_value());
  EXPECT_EQ(f.StatementFailure("select 'boom'"), "ERROR: boom");
  EXPECT_FALSE(f.StatementFailure("select 1").has_value());
  // The rejected list leaves the earlier rules in force until the next successful SetRules
  // replaces them.
  EXPECT_FALSE(f.SetRules(R"([{"kind":"explode"}])").ok());
  // A refused WaitTimeSeconds is asked for only by requests that carry it:
  // the others take none of its shots.
  ASSERT_TRUE(
      f.SetRules(R"([{"kind":"refuse_wait","operation":"DescribeStatement","count":1}])").ok());
  // If Take used up the single shot here, the RefuseWait call for DescribeStatement below would
  // find nothing.
  EXPECT_FALSE(f.Take("DescribeStatement", &latency).has_value());
  // A different operation must not use the shot either.
  EXPECT_FALSE(f.RefuseWait("ExecuteStatement").has_value());
  std::optional<FaultRule> refused = f.RefuseWait("DescribeStatement");
  ASSERT_TRUE(refused.has_value());
  // The rule gave no code or message, so these are the defaults filled in by SetRules.
  EXPECT_EQ(refused->code, "ValidationException");
  EXPECT_NE(refused->message.find("WaitTimeSeconds"), std::string::npos);
  EXPECT_FALSE(f.RefuseWait("DescribeStatement").has_value());
  EXPECT_FALSE(f.SetRules("{").ok());
}

TEST(PageListTest, PagesAndRejectsForeignTokens) {
  std::vector<std::string> items = {"\"a\"", "\"b\"", "\"c\""};
  auto doc = JsonDocument::Parse(R"({"MaxResults":2})");
  // MaxResults of 2 overrides the default page of 1000. The token ends in the index of the next
  // item: after "a" and "b" that is 2.
  auto first = PageList(items, doc->root(), 1000, "Databases", "NextToken");
  ASSERT_EQ(std::get<std::string>(first), R"({"Databases":["a","b"],"NextToken":"v1:list:2"})");
  // Resuming at index 2 leaves just "c", and the last page must omit NextToken altogether so that
  // a client stops asking.
  auto doc2 = JsonDocument::Parse(R"({"MaxResults":2,"NextToken":"v1:list:2"})");
  EXPECT_EQ(std::get<std::string>(PageList(items, doc2->root(), 1000, "Databases", "NextToken")),
            R"({"Databases":["c"]})");
  // In turn: an offset past the three items, a token of the wrong form, a page size that is too
  // large and one that is not a number. Each must give an error, not an empty or clamped page.
  for (const char* bad : {R"({"NextToken":"v1:list:9"})", R"({"NextToken":"zzz"})",
                          R"({"MaxResults":5000})", R"({"MaxResults":"x"})"}) {
    auto d = JsonDocument::Parse(bad);
    EXPECT_TRUE(std::holds_alternative<ApiError>(
        PageList(items, d->root(), 1000, "Databases", "NextToken")))
        << bad;
  }
}

// The message holds <, > and &, which must come out as entities or the body would not parse.
// Comparing the whole string also pins the element order and the namespace.
TEST(ApiErrorTest, QueryErrorIsWellFormedXml) {
  std::string xml = RenderQueryError({"Throttling", "Rate <exceeded> & more", 400, ""},
                                     "https://sts.amazonaws.com/doc/2011-06-15/", "req-1");
  EXPECT_EQ(xml,
            "<ErrorResponse "
            "xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender</Type>"
            "<Code>Throttling</Code><Message>Rate &lt;exceeded&gt; &amp; more</Message></Error>"
            "<RequestId>req-1</RequestId></ErrorResponse>");
}

}  // namespace
}  // namespace vt::emulator
