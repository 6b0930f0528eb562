// The row cursor against recorded GetStatementResult pages: cell
// conversion for every type, conversion errors, clamping notices,
// statements without a result set, paging and the page decoder's handling
// of member order, escapes and malformed pages.
#include "redshift/driver/rows.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/format.h"
#include "redshift/testing/cells.h"
#include "redshift/testing/fake_clients.h"
#include "sqlsource/sqlutil/frame_from_rows.h"

namespace vt::redshift::driver {
namespace {

using sqlutil::Cell;
using testing::FakeDataClient;

// Returns the file's bytes unchanged, a trailing newline included. A file that cannot be opened
// gives an empty string and no failure here. The build has to define VT_TESTDATA_DIR.
std::string ReadTestdata(const std::string& name) {
  std::ifstream f(std::string(VT_TESTDATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One entry of "ColumnMetadata". The name and type are inserted without JSON escaping, so they
// must not contain quotes or backslashes. Nullable code 1 is the one that ColumnTypes reports as
// nullable.
std::string Col(std::string_view name, std::string_view type, int nullable = 1) {
  return Sprintf(
      R"({"isCaseSensitive":false,"label":"%s","name":"%s","nullable":%d,"typeName":"%s"})", name,
      name, nullable, type);
}

// Builds a page body from ready-made column entries. `records` holds the inner arrays joined by
// commas, without the outer brackets, which are added here; an empty string gives a page without
// rows. An empty token leaves "NextToken" out altogether. "TotalNumRows" is 1 whatever the records
// are, and the tests of the row count find and replace exactly that text, so its form and its
// place at the end matter.
std::string Page(const std::vector<std::string>& cols, std::string_view records,
                 std::string_view token = "") {
  std::string out = "{\"ColumnMetadata\":[";
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + cols[i];
  out += "]";
  if (!token.empty()) out += Sprintf(",\"NextToken\":\"%s\"", token);
  out += Sprintf(",\"Records\":[%s],\"TotalNumRows\":1}", records);
  return out;
}

std::string Show(const Cell& c) { return testing::ShowCell(c); }

// Gives each test its own fake client, which serves page bodies by token and logs the calls made
// to it. The log grows over the whole test, so a test that compares all calls does so before
// opening another cursor.
class RowsTest : public ::testing::Test {
 protected:
  // The body under the empty key is the first page, because Rows::Open fetches with an empty
  // token; each further key has to equal the "NextToken" of the page before it.
  std::shared_ptr<FakeDataClient> client_ = std::make_shared<FakeDataClient>();

  // A failed open is recorded as a test failure and gives null, so callers check the pointer with
  // ASSERT_TRUE before they use the cursor.
  std::unique_ptr<Rows> Open() {
    auto r = Rows::Open(Context(), client_, "q1");
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? std::move(*r) : nullptr;
  }
  // Every row as shown cells, then the cursor's error (empty for none).
  std::pair<std::vector<std::vector<std::string>>, std::string> Drain(Rows& rows) {
    std::vector<std::vector<std::string>> out;
    // Sized once, from the columns of the first page. Values refuses a span of another size, so
    // the pages drained here have to keep their number of columns, though the types may change.
    std::vector<Cell> cells(rows.Columns()->size());
    while (rows.Next()) {
      EXPECT_TRUE(rows.Values(cells).ok());
      std::vector<std::string> row;
      for (const Cell& c : cells) row.push_back(Show(c));
      out.push_back(row);
    }
    Error err = rows.Err();
    return {out, err ? err.Message() : ""};
  }
};

// One row of one column per case, run through a fresh cursor. The column's name matters as well as
// its type: several numeric types turn into a time when the column is called exactly "time", while
// "Time" stays a number.
TEST_F(RowsTest, ConvertsEveryTypeByItsName) {
  struct Case {
    std::string type, column, field, want;
  };
  // Some expected values are derived. 4294967297 is 2^32 + 1, so its low 32 bits are 1, and 65535
  // has all 16 bits set, which reads as -1 in an int2. 9007199254740993 is 2^53 + 1, which a
  // double cannot hold, so a detour through one would show. In a "time" column the number counts
  // seconds and loses its fraction toward zero: -1.9 becomes -1, one second before 1970. Instants
  // are 64-bit nanoseconds, about 9223372036 seconds either way, so -9300000000 is clamped to the
  // low end.
  const std::vector<Case> cases = {
      {"int4", "a", R"({"longValue":4294967297})", "int 1"},  // truncated to 32 bits
      {"int", "a", R"({"longValue":-5})", "int -5"},
      {"int4", "time", R"({"longValue":86400})", "time 1970-01-02T00:00:00Z"},
      {"int8", "time", R"({"longValue":86400})", "int 86400"},
      {"int2", "a", R"({"longValue":65535})", "int -1"},
      {"int8", "a", R"({"longValue":9007199254740993})", "int 9007199254740993"},
      {"float8", "a", R"({"doubleValue":1e+20})", "float 1e+20"},
      {"float4", "a", R"({"doubleValue":1.5})", "float 1.5"},
      {"float8", "time", R"({"doubleValue":-1.9})", "time 1969-12-31T23:59:59Z"},
      {"float8", "Time", R"({"doubleValue":86400.5})", "float 86400.5"},
      {"float4", "time", R"({"doubleValue":60.7})", "time 1970-01-01T00:01:00Z"},
      {"numeric", "a", R"({"stringValue":"12.345"})", "float 12.345"},
      {"numeric", "time", R"({"stringValue":"120.9"})", "time 1970-01-01T00:02:00Z"},
      {"bool", "a", R"({"booleanValue":true})", "bool true"},
      {"float8", "a", R"({"doubleValue":"NaN"})", "float NaN"},
      {"float8", "a", R"({"doubleValue":"Infinity"})", "float +Inf"},
      {"float", "a", R"({"doubleValue":"-Infinity"})", "float -Inf"},
      {"float4", "a", R"({"doubleValue":"Infinity"})", "float +Inf"},
      {"float8", "time", R"({"doubleValue":"Infinity"})", "time 2262-04-11T23:47:16.854775807Z"},
      {"float8", "time", R"({"doubleValue":"-Infinity"})", "time 1677-09-21T00:12:43.145224192Z"},
      {"int4", "time", R"({"longValue":-9300000000})", "time 1677-09-21T00:12:43.145224192Z"},
      {"numeric", "time", R"({"stringValue":"1e300"})", "time 2262-04-11T23:47:16.854775807Z"},
      {"date", "a", R"({"stringValue":"2024-01-02"})", "string \"2024-01-02T00:00:00Z\""},
      {"date", "a", R"({"stringValue":"9999-12-31"})", "string \"9999-12-31T00:00:00Z\""},
      {"date", "a", R"({"stringValue":"0001-01-01"})", "string \"0001-01-01T00:00:00Z\""},
      {"timestamp", "a", R"({"stringValue":"9999-12-31 23:59:59"})",
       "time 2262-04-11T23:47:16.854775807Z"},
      {"timestamptz", "a", R"({"stringValue":"0001-01-01 00:00:00+00"})",
       "time 1677-09-21T00:12:43.145224192Z"},
      {"timestamp", "a", R"({"stringValue":"2024-01-02 03:04:05.123456"})",
       "time 2024-01-02T03:04:05.123456Z"},
      {"timestamptz", "a", R"({"stringValue":"2024-01-02 03:04:05+00"})",
       "time 2024-01-02T03:04:05Z"},
      {"bpchar", "a", R"({"stringValue":"ab   "})", "string \"ab   \""},
      {"varchar", "a", R"({"stringValue":"quote \" and \\ \u00e9"})",
       "string \"quote \\\" and \\\\ é\""},
      {"super", "a", R"({"stringValue":"{\"a\": 1}"})", "string \"{\\\"a\\\": 1}\""},
      {"character varying", "a", R"({"stringValue":""})", "string \"\""},
      {"int4", "a", R"({"isNull":true})", "null"},
      {"varbyte", "a", R"({"isNull":true})", "null"},
  };
  for (const Case& c : cases) {
    // Replacing the first page is enough to start a new case, since Open makes a new cursor that
    // fetches it again.
    client_->pages[""] = Page({Col(c.column, c.type)}, "[" + c.field + "]");
    auto rows = Open();
    ASSERT_TRUE(rows);
    auto [got, err] = Drain(*rows);
    EXPECT_EQ(err, "") << c.type << " " << c.field;
    // Stops the test on a wrong row count, because got[0][0] below would otherwise read past the
    // end of an empty result.
    ASSERT_EQ(got.size(), 1u) << c.type << " " << c.field;
    EXPECT_EQ(got[0][0], c.want) << c.type << " " << c.field;
  }
}

// A text is unescaped wherever its escape stands (the decoder looks for
// backslashes a block of bytes at a time), and a text without one is kept
// as it is, also when an escape follows it closely on the page.
TEST_F(RowsTest, EscapesAreFoundAtEveryPositionOfAText) {
  std::string records;
  std::vector<std::string> want;
  // Lengths 1 to 40, with the quote at each position in turn, make 820 records, all on one page,
  // so the texts also start at many different offsets within the page.
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      std::string text(len, 'x');
      text[at] = '"';
      std::string json = text;
      // The single quote character becomes the two bytes backslash and quote. For length 3 and
      // position 1, the text x"x is written as x\"x on the page, and the second column gets the
      // plain prefix "x". At position 0 that prefix is empty.
      json.replace(at, 1, "\\\"");
      records += Sprintf("%s[{\"stringValue\":\"%s\"},{\"stringValue\":\"%s\"}]",
                         records.empty() ? "" : ",", json, text.substr(0, at));
      // %q quotes and escapes the text again for display, so the expected string has the same form
      // as the one ShowCell gives for a string cell.
      want.push_back(Sprintf("string %q|string %q", text, text.substr(0, at)));
    }
  }
  // A plain text with an escaped key right after it.
  records += R"(,[{"stringValue":"ab","\u0041":1},{"stringValue":"c"}])";
  want.push_back(R"(string "ab"|string "c")");
  client_->pages[""] = Page({Col("a", "varchar"), Col("b", "varchar")}, records);
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(err, "");
  // Without equal sizes the loop below could index past the end of `want`, so a mismatch has to
  // stop the test here.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i][0] + "|" + got[i][1], want[i]);
}

// Each case puts one field that its column refuses after a row that converts. The row before the
// error must still be delivered, the message must name the cause, and the cursor must stay ended.
TEST_F(RowsTest, ConversionErrorsEndTheRows) {
  struct Case {
    // `column` is the complete metadata entry rather than a name, because one case needs an entry
    // without "typeName", which Col cannot build.
    std::string column, field, want;
  };
  // Two messages follow from where reading stops. The timestamptz text ends after the seconds,
  // just where "+00" is expected. In "10000-01-01" the four digits of the year are "1000", so the
  // place of the first dash holds the remaining "0-01-01". The varbyte case fails on its value
  // only: the NULL in the row before it converts even though the type is unsupported.
  const std::vector<Case> cases = {
      {Col("v", "varchar"), R"({"longValue":1})",
       "column v with typeName varchar could not be converted"},
      {Col("n", "int4"), R"({"isNull":false})",
       "column n with typeName int4 could not be converted"},
      {Col("n", "int4"), R"({})", "column n with typeName int4 could not be converted"},
      {Col("b", "varbyte"), R"({"stringValue":"\\x00"})", "unsupported type VARBYTE"},
      {R"({"name":"x","nullable":1})", R"({"longValue":1})",
       "error in convertRow: col.TypeName is nil"},
      {Col("t", "timestamptz"), R"({"stringValue":"2024-01-02 03:04:05"})",
       "invalid time \"2024-01-02 03:04:05\": expected the form YYYY-MM-DD HH:MM:SS+00; it "
       "ends where \"+00\" should be"},
      {Col("d", "numeric"), R"({"stringValue":"NaN?"})", "invalid number \"NaN?\""},
      {Col("f", "float8"), R"({"stringValue":"NaN"})",
       "column f with typeName float8 could not be converted"},
      // Only the three non-finite spellings are numbers.
      {Col("f", "float8"), R"({"doubleValue":"nan"})",
       "decoding GetStatementResult page: The JSON element does not have the requested type."},
      {Col("f", "float8"), R"({"doubleValue":"1.5"})",
       "decoding GetStatementResult page: The JSON element does not have the requested type."},
      {Col("d", "date"), R"({"stringValue":"10000-01-01"})",
       "invalid time \"10000-01-01\": expected the form YYYY-MM-DD; \"0-01-01\" is not \"-\""},
  };
  for (const Case& c : cases) {
    // The first row (a NULL, which every column takes) converts; the
    // failing second row ends the rows.
    client_->pages[""] = Page({c.column}, R"([{"isNull":true}],[)" + c.field + "]");
    auto rows = Open();
    ASSERT_TRUE(rows);
    auto [got, err] = Drain(*rows);
    EXPECT_EQ(got.size(), 1u) << c.field;
    EXPECT_EQ(err, c.want) << c.field;
    // The error set done_, so a further Next returns false instead of trying the record again.
    EXPECT_FALSE(rows->Next());
  }
}

// The descriptions come from the metadata alone, so a page without records is enough.
TEST_F(RowsTest, ColumnDescriptions) {
  client_->pages[""] = Page(
      {Col("id", "int8", 0), Col("time", "numeric"), Col("blob", "varbyte"), Col("small", "int2")},
      "");
  auto rows = Open();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"id", "time", "blob", "small"}));
  auto types = *rows->ColumnTypes();
  ASSERT_EQ(types.size(), 4u);
  EXPECT_EQ(types[0].database_type_name, "BIGINT");
  EXPECT_EQ(types[0].nullable, false);
  // Nullability picks the form of the scan type: "id" has code 0 and gets the plain kind, while
  // "small" has code 1 and gets the pointer kind. "time" also has code 1, yet its name makes it a
  // plain time.
  EXPECT_EQ(types[0].scan_type, sqlutil::ScanType::Plain(sqlutil::ScanKind::kInt64));
  EXPECT_EQ(types[1].scan_type, sqlutil::ScanType::Plain(sqlutil::ScanKind::kTime));
  // varbyte is outside the type table, so it is described as VARCHAR, and ColumnTypes does not
  // fail because of it.
  EXPECT_EQ(types[2].database_type_name, "VARCHAR");
  EXPECT_EQ(types[3].nullable, true);
  EXPECT_EQ(types[3].scan_type, sqlutil::ScanType::Pointer(sqlutil::ScanKind::kInt16));
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
}

// The middle page has a token but no records, so Next has to pass over it within a single call
// instead of reporting the end. The last page carries no token, which ends the paging.
TEST_F(RowsTest, PagesFollowInOrderAndAnEmptyTokenEnds) {
  std::vector<std::string> cols = {Col("n", "int8")};
  client_->pages[""] = Page(cols, R"([{"longValue":1}],[{"longValue":2}])", "t1");
  client_->pages["t1"] = Page(cols, "", "t2");  // a page without records
  client_->pages["t2"] = Page(cols, R"([{"longValue":3}])", "");
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"int 1"}, {"int 2"}, {"int 3"}}));
  // The first entry ends in a space because the token of the first request is empty. Each page is
  // requested exactly once, and in order, even though the later requests come from the helper
  // thread.
  EXPECT_EQ(client_->Calls(),
            (std::vector<std::string>{"GetStatementResult q1 ", "GetStatementResult q1 t1",
                                      "GetStatementResult q1 t2"}));
}

// Each page's metadata decides its columns, also when it differs from the
// previous page's and then comes back (the decoder reuses columns read
// from identical metadata bytes).
TEST_F(RowsTest, EachPagesMetadataDecidesItsColumns) {
  // Page t2 returns to the metadata of the first page, and t3 differs from it only in the nullable
  // code. The last page gives an integer to a timestamp column: had the int8 column been kept, 5
  // would come out as a fifth row, so the error shows that the new type was applied.
  client_->pages[""] = Page({Col("n", "int8")}, R"([{"longValue":1}])", "t1");
  client_->pages["t1"] = Page({Col("n", "varchar")}, R"([{"stringValue":"x"}])", "t2");
  client_->pages["t2"] = Page({Col("n", "int8")}, R"([{"longValue":3}])", "t3");
  client_->pages["t3"] = Page({Col("n", "int8", 0)}, R"([{"longValue":4}])", "t4");
  client_->pages["t4"] = Page({Col("n", "timestamp", 0)}, R"([{"longValue":5}])", "");
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(err, "column n with typeName timestamp could not be converted");
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{
                     {"int 1"}, {"string \"x\""}, {"int 3"}, {"int 4"}}));
}

TEST_F(RowsTest, FetchErrorsAreReportedAndCloseStopsPaging) {
  std::vector<std::string> cols = {Col("n", "int8")};
  // The fake has no page under this token. The helper may meet the error while the first page is
  // still being read, but it must not show before that page's row has been delivered.
  client_->pages[""] = Page(cols, R"([{"longValue":1}])", "missing");
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(err, "ValidationException: Invalid NextToken.");

  // A first page that fails makes no cursor.
  client_->pages.clear();
  // With no pages left, the very first fetch fails, and Open has to return an error rather than a
  // cursor that fails later.
  EXPECT_FALSE(Rows::Open(Context(), client_, "q1").ok());

  // Close ends the rows at once; nothing is fetched after it.
  client_->pages[""] = Page(cols, R"([{"longValue":1}],[{"longValue":2}])", "t1");
  client_->pages["t1"] = Page(cols, R"([{"longValue":3}])", "t2");
  rows = Open();
  ASSERT_TRUE(rows);
  // One of the two rows is read, so the cursor still stands on the first page and has a row left
  // that Close must withhold.
  ASSERT_TRUE(rows->Next());
  EXPECT_TRUE(rows->Close().ok());
  EXPECT_FALSE(rows->Next());
  // Close has joined the helper by now, so the count is final and can be compared with the one
  // after the cursor is destroyed.
  size_t calls = client_->Calls().size();
  rows.reset();
  EXPECT_EQ(client_->Calls().size(), calls);
  // Page t2 would be requested only after t1 had been opened, which never happens here. Whether t1
  // itself was requested depends on how far the helper got before Close, so the test says nothing
  // about it.
  for (const std::string& c : client_->Calls()) EXPECT_NE(c, "GetStatementResult q1 t2");
}

TEST_F(RowsTest, MemberOrderMissingMetadataAndMalformedPages) {
  // Records before the metadata and the token.
  client_->pages[""] =
      R"({"Records":[[{"stringValue":"a"},{"longValue":1}]],"TotalNumRows":2,"NextToken":"t1",)"
      R"("ColumnMetadata":[{"name":"s","typeName":"varchar","nullable":1},{"name":"n","typeName":"int4"}]})";
  // A later page without metadata keeps the columns; extra members of a
  // field are ignored.
  client_->pages["t1"] = R"({"Records":[[{"stringValue":"b","isNull":true},{"longValue":2}]]})";
  // The type of each field is known only from the metadata, which stands last on this page. The
  // two records decode correctly only if the columns are found before the records are converted.
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"string \"a\"", "int 1"},
                                                        {"string \"b\"", "int 2"}}));

  // An empty `want` accepts whatever error message comes, as long as there is one; it is used for
  // the body that is cut off, where the wording is not fixed.
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> bad = {
      {"[]",
       "decoding GetStatementResult page: The JSON element does not have the requested type."},
      {R"({"ColumnMetadata":[{"name":"n","typeName":"int4"}],"Records":[[{"longValue":1},{"longValue":2}]]})",
       "record has more fields than the 1 result columns"},
      {R"({"ColumnMetadata":[{"name":"n","typeName":"int4"},{"name":"m","typeName":"int4"}],"Records":[[{"longValue":1}]]})",
       "record has 1 fields, want 2"},
      {R"({"ColumnMetadata":[{"name":"n","typeName":"int4"}],"Records":[[{"longValue":1.5}]]})",
       "decoding GetStatementResult page: The JSON element does not have the requested type."},
      {R"({"ColumnMetadata":[{"name":"n","typeName":"int4"}],"Records":[[{"longValue":1}],)", ""},
  };
  for (const Case& c : bad) {
    client_->pages[""] = c.body;
    // Depending on the body, the error comes from Open or only while the rows are read, so the
    // message is taken from whichever of the two reports it.
    auto r = Rows::Open(Context(), client_, "q1");
    std::string msg;
    if (!r.ok()) {
      msg = r.error().Message();
    } else {
      msg = Drain(**r).second;
    }
    EXPECT_NE(msg, "") << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(msg, c.want) << c.body;
    }
  }
}

// A value the frame cannot hold exactly is clamped, and the frame says so
// once per column, also when the clamping happened on an earlier page than
// the last.
TEST_F(RowsTest, ClampedColumnsAreNamedInTheFramesNotices) {
  // Three columns separate the cases: "open_end" is clamped at both ends, "ok" stays within the
  // range, and "valid_to" holds equally distant dates, which are kept as text and so need no
  // clamping.
  std::vector<std::string> cols = {Col("open_end", "timestamp"), Col("ok", "timestamptz"),
                                   Col("valid_to", "date")};
  client_->pages[""] = Page(cols,
                            R"([{"stringValue":"9999-12-31 23:59:59"},)"
                            R"({"stringValue":"2024-01-02 03:04:05+00"},)"
                            R"({"stringValue":"9999-12-31"}],)"
                            R"([{"stringValue":"0001-01-01 00:00:00"},{"isNull":true},)"
                            R"({"stringValue":"0001-01-01"}])",
                            "t1");
  client_->pages["t1"] = Page(cols, R"([{"stringValue":"2024-01-02 00:00:00"},)"
                                    R"({"stringValue":"2024-01-02 03:04:05+00"},)"
                                    R"({"stringValue":"2024-01-02"}])");
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto frame = sqlutil::FrameFromRows(*rows, -1, {});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const data::Frame& f = **frame;
  ASSERT_EQ(f.Rows(), 3u);
  // The first two rows are the far ends of the range: year 9999 becomes the largest nanosecond
  // count and year 1 the smallest.
  EXPECT_EQ(f.field(0).Typed<std::optional<Time>>().Get(0), (Time{INT64_MAX, 0}));
  EXPECT_EQ(f.field(0).Typed<std::optional<Time>>().Get(1), (Time{INT64_MIN, 0}));
  EXPECT_EQ(f.field(2).Typed<std::optional<std::string>>().Get(0), "9999-12-31T00:00:00Z");
  EXPECT_EQ(f.field(2).Typed<std::optional<std::string>>().Get(1), "0001-01-01T00:00:00Z");
  ASSERT_TRUE(f.meta);
  // "open_end" was clamped in two rows but gives one notice, and the two other columns give none.
  // The last page holds no clamped value, so the notice also shows that the mark outlives the page
  // that set it.
  ASSERT_EQ(f.meta->notices.size(), 1u);
  EXPECT_EQ(f.meta->notices[0].severity, data::NoticeSeverity::kWarning);
  EXPECT_EQ(f.meta->notices[0].text,
            "Column open_end has values outside the supported time range (1677-09-21 to "
            "2262-04-11); they are shown at its nearest end");

  // Nothing clamped, no notice.
  client_->pages.erase("t1");
  // This page carries no token, so it is the whole result, and a new cursor starts without any
  // marks from the previous one.
  client_->pages[""] = Page(cols, R"([{"stringValue":"2024-01-02 00:00:00"},{"isNull":true},)"
                                  R"({"stringValue":"2024-01-02"}])");
  rows = Open();
  ASSERT_TRUE(rows);
  frame = sqlutil::FrameFromRows(*rows, -1, {});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  // Both a frame without metadata and one with an empty list of notices count as having no notice.
  EXPECT_TRUE(!(*frame)->meta || (*frame)->meta->notices.empty());
}

// DDL and DML have no result set, and the service refuses to page one:
// the statement's description turns that refusal into a cursor without
// columns or rows. A statement that has a result set keeps the error.
TEST_F(RowsTest, AStatementWithoutAResultSetHasNoRows) {
  // The describe function below captures this by reference, so setting it to true later changes
  // what the same fake answers.
  bool has_result_set = false;
  client_->describe_fn =
      [&](const std::string& id) -> Result<aws::redshiftdata::DescribeStatementOutput> {
    aws::redshiftdata::DescribeStatementOutput out;
    out.Id = id;
    out.Status = "FINISHED";
    out.HasResultSet = has_result_set;
    return out;
  };
  // Refuses a page whatever the token, so both halves of the test get the same fetch error and
  // only the description decides the outcome.
  client_->page_fn = [](const std::string&) -> Result<std::string> {
    return Error::New(
        "ValidationException: Query does not have result. Please check query status with "
        "DescribeStatement.");
  };
  auto rows = Open();
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->Columns()->empty());
  EXPECT_TRUE(rows->ColumnTypes()->empty());
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err().ok());
  auto frame = sqlutil::FrameFromRows(*rows, -1, {});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ((*frame)->fields.size(), 0u);
  // The page is tried first, and the description is asked for only after the refusal. The frame
  // built above added no calls, since an empty cursor has nothing to fetch.
  EXPECT_EQ(client_->Calls(),
            (std::vector<std::string>{"GetStatementResult q1 ", "DescribeStatement q1"}));

  has_result_set = true;
  auto failed = Rows::Open(Context(), client_, "q1");
  ASSERT_FALSE(failed.ok());
  // The message is that of the page request, even though the describe call made after it
  // succeeded.
  EXPECT_EQ(failed.error().Message(),
            "ValidationException: Query does not have result. Please check query status with "
            "DescribeStatement.");
}

// "TotalNumRows" is only a hint for reserving room: a count the pages do
// not bear out (or that is not a count) changes no row.
TEST_F(RowsTest, TotalRowCountIsOnlyAHint) {
  std::vector<std::string> cols = {Col("n", "int8")};
  const std::string records = R"([{"longValue":1}],[{"longValue":2}])";
  struct Case {
    std::string total;
    int64_t want;
  };
  // -1 stands for an unknown count and is what a negative number or a string gives. The largest
  // int64 is passed on as it is, so building the frame must cope with a hint that no memory could
  // satisfy.
  const Case cases[] = {{"2", 2}, {"9223372036854775807", INT64_MAX}, {"-3", -1}, {"\"x\"", -1}};
  for (const Case& c : cases) {
    std::string page = Page(cols, records, "");
    // 16 is the length of the text searched for, counting its quotes, the colon and the digit 1;
    // the closing brace after it stays in place.
    page.replace(page.find("\"TotalNumRows\":1"), 16, "\"TotalNumRows\":" + c.total);
    client_->pages[""] = page;
    auto rows = Open();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->ExpectedRows(), c.want) << c.total;
    auto frame = sqlutil::FrameFromRows(*rows, -1, {});
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    EXPECT_EQ((*frame)->Rows(), 2u) << c.total;
  }
}

// The service may send "TotalNumRows" after the records of a page that has
// a NextToken; the count is still known when the first page is open.
TEST_F(RowsTest, TotalRowCountAfterTheRecordsIsKnownAtOpen) {
  std::vector<std::string> cols = {Col("n", "int8")};
  struct Case {
    std::string tail;  // what follows the records of the first page
    int64_t want;
  };
  // Besides the plain form, the cases cover spaces and line breaks around the count, and forms
  // that must not give a number: a member after it, a negative value, one beyond the int64 maximum
  // of about 9.2e18, a string, and the key's text inside another member's string value.
  const Case cases[] = {
      {R"(,"TotalNumRows":3})", 3},
      {" ,\n \"TotalNumRows\" : 3 }\n", 3},
      {R"(,"TotalNumRows":3,"FormattedRecords":""})", -1},  // not the last member
      {R"(,"TotalNumRows":-3})", -1},
      {R"(,"TotalNumRows":99999999999999999999})", -1},
      {R"(,"TotalNumRows":"3"})", -1},
      {R"(,"X":"\"TotalNumRows\":3"})", -1},  // the key inside a string
  };
  for (const Case& c : cases) {
    std::string first = Page(cols, R"([{"longValue":1}])", "t");
    // Cuts the page from the comma before "TotalNumRows" to its end, closing brace included, which
    // is why each tail brings its own brace.
    first.replace(first.find(",\"TotalNumRows\":1}"), std::string::npos, c.tail);
    client_->pages[""] = first;
    client_->pages["t"] = Page(cols, R"([{"longValue":2}],[{"longValue":3}])");
    auto rows = Open();
    ASSERT_TRUE(rows) << c.tail;
    EXPECT_EQ(rows->ExpectedRows(), c.want) << c.tail;
    auto frame = sqlutil::FrameFromRows(*rows, -1, {});
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    // One row from the first page and two from the second make three, whether the count was known
    // or not.
    EXPECT_EQ((*frame)->Rows(), 3u) << c.tail;
  }
}

TEST_F(RowsTest, RecordedEmulatorPages) {
  // SELECT * FROM all_types ORDER BY c_int4 NULLS LAST, as the emulator
  // answers it, in two pages of two and one rows.
  client_->pages[""] = ReadTestdata("all_types_page1.json");
  // The file's content is the key as it stands, so it has to match the "NextToken" in the first
  // page byte for byte, without a line break at the end.
  client_->pages[ReadTestdata("all_types_token.txt")] = ReadTestdata("all_types_page2.json");
  auto rows = Open();
  ASSERT_TRUE(rows);
  auto [got, err] = Drain(*rows);
  EXPECT_EQ(err, "");
  ASSERT_EQ(got.size(), 3u);
  // The first row holds the lowest value of each integer type. The two clock columns are computed
  // with ParseClock, so that the date it attaches to a time of day is not spelled out here.
  EXPECT_EQ(got[0],
            (std::vector<std::string>{
                "int -32768", "int -2147483648", "int -9223372036854775808", "float -0.5",
                "float 1e+300", "float -0.001", "bool false", "string \"xyz  \"",
                "string \"quote \\\" and \\\\\"", "string \"\"", "string \"1999-12-31T00:00:00Z\"",
                Show(Cell::Timestamp(*ParseClock("23:59:59", false))),
                Show(Cell::Timestamp(*ParseClock("23:59:59", false))), "time 1999-12-31T23:59:59Z",
                "time 1999-12-31T23:59:59.5Z", "string \"[]\""}));
  // The third row, the only one of the second page, is NULL in all its columns, which the query's
  // NULLS LAST puts at the end.
  for (const std::string& c : got[2]) EXPECT_EQ(c, "null");
}

}  // namespace
}  // namespace vt::redshift::driver
