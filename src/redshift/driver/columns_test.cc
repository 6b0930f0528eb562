// The cursor's columnar path (pages decoded straight into the frame's
// typed arrays) against its row path (cells scanned one by one): for the
// same pages both must give the same frame, byte for byte in Arrow form
// (field names, types, nullability, values, notices), or the same error.
#include <gtest/gtest.h>

#include "core/error_source.h"
#include "core/format.h"
#include "redshift/driver/rows.h"
#include "redshift/testing/fake_clients.h"
#include "sdk/data/arrow/marshal_arrow.h"
#include "sqlsource/sqlutil/frame_from_rows.h"

namespace vt::redshift::driver {
namespace {

using sqlutil::Cell;
using testing::FakeDataClient;

std::string Col(std::string_view name, std::string_view type, int nullable = 1) {
  return Sprintf(R"({"name":"%s","nullable":%d,"typeName":"%s"})", name, nullable, type);
}

std::string Page(const std::vector<std::string>& cols, const std::vector<std::string>& records,
                 std::string_view token = "") {
  std::string out = "{\"ColumnMetadata\":[";
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? "," : "") + cols[i];
  out += "]";
  if (!token.empty()) out += Sprintf(",\"NextToken\":\"%s\"", token);
  out += ",\"Records\":[";
  for (size_t i = 0; i < records.size(); ++i) out += (i ? ",[" : "[") + records[i] + "]";
  out += "],\"TotalNumRows\":5}";
  return out;
}

// The driver's cursor, counting the calls of either path to show which one
// was taken; with `columnar` false its columnar path is hidden, and the frame
// builder then reads it row by row.
class Forwarding final : public sqlutil::Rows {
 public:
  Forwarding(sqlutil::Rows& r, bool columnar) : r_(r), columnar_(columnar) {}
  int next_calls = 0, append_calls = 0;
  Result<std::vector<std::string>> Columns() override { return r_.Columns(); }
  Result<std::vector<sqlutil::ColumnType>> ColumnTypes() override { return r_.ColumnTypes(); }
  bool Next() override {
    ++next_calls;
    return r_.Next();
  }
  Error Values(std::span<Cell> cells) override { return r_.Values(cells); }
  bool NextResultSet() override { return r_.NextResultSet(); }
  Error Err() override { return r_.Err(); }
  Error Close() override { return r_.Close(); }
  int64_t ExpectedRows() override { return r_.ExpectedRows(); }
  std::vector<data::Notice> Notices() override { return r_.Notices(); }
  Result<int64_t> AppendRows(sqlutil::ColumnSink& sink, int64_t max_rows) override {
    ++append_calls;
    return columnar_ ? r_.AppendRows(sink, max_rows) : sqlutil::Rows::AppendRows(sink, max_rows);
  }

 private:
  sqlutil::Rows& r_;
  const bool columnar_;
};

// The frame in Arrow form, or the error as "downstream: <message>" or
// "plugin: <message>".
std::string Outcome(const Result<std::shared_ptr<data::Frame>>& frame) {
  if (!frame.ok()) {
    return (IsDownstreamError(frame.error()) ? "downstream: " : "plugin: ") +
           frame.error().Message();
  }
  Result<std::string> arrow = data::MarshalArrow(**frame);
  if (!arrow.ok()) return "arrow: " + arrow.error().Message();
  return *arrow;
}

class ColumnarPathTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDataClient> client_ = std::make_shared<FakeDataClient>();

  // Reads the pages both ways; returns the columnar outcome after checking
  // that the row path gives the same, and that the columnar path was used.
  std::string Both(int64_t limit = -1, const std::vector<sqlutil::Converter>& converters = {}) {
    auto fast = Rows::Open(Context(), client_, "q");
    auto slow = Rows::Open(Context(), client_, "q");
    EXPECT_TRUE(fast.ok() && slow.ok());
    if (!fast.ok() || !slow.ok()) return "";
    Forwarding columnar_path(**fast, /*columnar=*/true);
    Forwarding row_path(**slow, /*columnar=*/false);
    std::string columnar = Outcome(sqlutil::FrameFromRows(columnar_path, limit, converters));
    std::string rows = Outcome(sqlutil::FrameFromRows(row_path, limit, converters));
    EXPECT_EQ(columnar_path.next_calls, 0);
    if (limit != 0) {
      EXPECT_GT(columnar_path.append_calls, 0);
    }
    EXPECT_EQ(columnar, rows);
    return columnar;
  }
};

// Every type the driver knows, each with a NULL and edge values, over two
// pages (the second repeating the metadata) and as non-nullable columns.
TEST_F(ColumnarPathTest, EveryTypeGivesTheSameFrame) {
  struct Case {
    std::string type, name;
    std::vector<std::string> values;  // one field per row, as sent
  };
  const std::vector<Case> cases = {
      {"int2", "a", {R"({"longValue":65535})", R"({"longValue":-32768})"}},
      {"int4", "a", {R"({"longValue":4294967297})", R"({"longValue":-2147483648})"}},
      {"int", "time", {R"({"longValue":86400})", R"({"longValue":-9300000000})"}},
      {"int8", "a", {R"({"longValue":9223372036854775807})", R"({"longValue":-1})"}},
      {"float8",
       "a",
       {R"({"doubleValue":"NaN"})", R"({"doubleValue":"Infinity"})",
        R"({"doubleValue":"-Infinity"})", R"({"doubleValue":-0.0})", R"({"doubleValue":1e308})",
        R"({"doubleValue":5e-324})"}},
      {"float4", "a", {R"({"doubleValue":1.5})", R"({"doubleValue":"NaN"})"}},
      {"float8", "time", {R"({"doubleValue":-1.9})", R"({"doubleValue":"Infinity"})"}},
      {"float4", "time", {R"({"doubleValue":60.7})"}},
      {"numeric", "a", {R"({"stringValue":"12.345"})", R"({"stringValue":"-1e-400"})"}},
      {"numeric", "time", {R"({"stringValue":"120.9"})", R"({"stringValue":"1e300"})"}},
      {"bool", "a", {R"({"booleanValue":true})", R"({"booleanValue":false})"}},
      {"date",
       "a",
       {R"({"stringValue":"2024-02-29"})", R"({"stringValue":"9999-12-31"})",
        R"({"stringValue":"0001-01-01"})"}},
      {"time", "a", {R"({"stringValue":"23:59:59.999999"})", R"({"stringValue":"1:02:03"})"}},
      {"timetz", "a", {R"({"stringValue":"10:00:00+05:30"})", R"({"stringValue":"10:00:00-01"})"}},
      {"timestamp",
       "a",
       {R"({"stringValue":"2024-01-02 03:04:05.123456"})",
        R"({"stringValue":"9999-12-31 23:59:59"})", R"({"stringValue":"2024-01-02 03:04:05"})",
        R"({"stringValue":"2024-01-02 03:04:05.1234567891"})",
        R"({"stringValue":"1500-06-01 00:00:00"})"}},
      {"timestamptz",
       "a",
       {R"({"stringValue":"2024-01-02 03:04:05+00"})",
        R"({"stringValue":"0001-01-01 00:00:00+00"})"}},
      {"varchar",
       "a",
       {R"({"stringValue":"quote \" and \\ \u00e9"})", R"({"stringValue":""})",
        R"({"stringValue":"a string longer than the small-string buffer"})"}},
      {"bpchar", "a", {R"({"stringValue":"ab   "})"}},
      {"super", "a", {R"({"stringValue":"{\"a\": 1}"})"}},
      {"character varying", "a", {R"({"stringValue":"x"})"}},
      {"geometry", "a", {R"({"stringValue":"0101"})"}},
      {"varbyte", "a", {}},  // unknown type: only NULLs convert
  };
  for (int nullable : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type + " " + c.name + " nullable " + std::to_string(nullable));
      std::vector<std::string> cols = {Col(c.name, c.type, nullable), Col("n", "int4")};
      std::vector<std::string> first, second;
      for (size_t i = 0; i < c.values.size(); ++i) {
        (i % 2 ? second : first)
            .push_back(c.values[i] + R"(,{"longValue":)" + std::to_string(i) + "}");
      }
      if (nullable == 1) first.push_back(R"({"isNull":true},{"isNull":true})");
      client_->pages.clear();
      client_->pages[""] = Page(cols, first, "p2");
      client_->pages["p2"] = Page(cols, second);
      std::string got = Both();
      EXPECT_EQ(got.compare(0, 6, "ARROW1"), 0) << got;
    }
  }
}

// What one page can hold that fails: both paths give the same error, a
// conversion error of the driver as a downstream error, a scan error of
// the frame as the plugin's.
TEST_F(ColumnarPathTest, ErrorsAreTheSame) {
  struct Case {
    std::string column, field, want;
  };
  const std::vector<Case> cases = {
      {Col("n", "int4", 0), R"({"isNull":true})",
       "plugin: sql: Scan error on column index 0, name \"n\": converting NULL to int32 is "
       "unsupported"},
      {Col("f", "float4"), R"({"doubleValue":1e300})",
       "plugin: sql: Scan error on column index 0, name \"f\": cannot convert float64 value "
       "\"1e+300\" to float32: out of range"},
      {Col("v", "varchar"), R"({"longValue":1})",
       "downstream: column v with typeName varchar could not be converted"},
      {Col("b", "varbyte"), R"({"stringValue":"00"})", "downstream: unsupported type VARBYTE"},
      {Col("t", "timestamptz"), R"({"stringValue":"2024-01-02 03:04:05"})",
       "downstream: invalid time \"2024-01-02 03:04:05\": expected the form YYYY-MM-DD "
       "HH:MM:SS+00; it ends where \"+00\" should be"},
      {Col("d", "numeric"), R"({"stringValue":"1,5"})", "downstream: invalid number \"1,5\""},
      {Col("n", "int4"), R"({"longValue":1},{"longValue":2})",
       "downstream: record has more fields than the 1 result columns"},
      {Col("n", "int4"), R"({"longValue":"1"})",
       "downstream: decoding GetStatementResult page: The JSON element does not have the "
       "requested type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // A NULL into a plain column fails the frame first; a driver error
    // after it would otherwise win. The good row comes first.
    std::string good = c.column.find("\"nullable\":0") != std::string::npos ? R"({"longValue":7})"
                                                                            : R"({"isNull":true})";
    client_->pages.clear();
    client_->pages[""] = Page({c.column}, {good, c.field});
    EXPECT_EQ(Both(), c.want);
  }
  // A scan error and a driver error in one record: the record is decoded
  // first, so the driver's error wins.
  client_->pages.clear();
  client_->pages[""] =
      Page({Col("n", "int4", 0), Col("v", "varchar")}, {R"({"isNull":true},{"longValue":1})"});
  EXPECT_EQ(Both(), "downstream: column v with typeName varchar could not be converted");
  // A later page whose columns no longer fit.
  client_->pages[""] = Page({Col("n", "int4")}, {R"({"longValue":1})"}, "p2");
  client_->pages["p2"] =
      Page({Col("n", "int4"), Col("m", "int4")}, {R"({"longValue":1},{"longValue":2})"});
  EXPECT_EQ(Both(), "plugin: sql: expected 2 destination arguments in Scan, not 1");
}

// The row limit cuts both paths at the same row, also on a page boundary,
// with the same notice, and rows past it are never decoded (the bad
// record after the limit gives no error).
TEST_F(ColumnarPathTest, RowLimits) {
  std::vector<std::string> cols = {Col("n", "int8")};
  client_->pages[""] = Page(cols, {R"({"longValue":1})", R"({"longValue":2})"}, "p2");
  client_->pages["p2"] = Page(cols, {R"({"longValue":3})", R"({"stringValue":"bad"})"});
  for (int64_t limit : {0, 1, 2, 3}) {
    SCOPED_TRACE(limit);
    std::string got = Both(limit);
    EXPECT_EQ(got.compare(0, 6, "ARROW1"), 0) << got;
    if (limit > 0) {
      EXPECT_NE(got.find(Sprintf("Results have been limited to %d", limit)), std::string::npos);
    }
  }
  EXPECT_EQ(Both(4), "downstream: column n with typeName int8 could not be converted");
}

// Pages of more rows than the columnar path decodes in one batch, with
// the frame's reserved room smaller than the result (every page here says
// 5 rows): the same frame as the row path, also when a row limit or an
// error falls inside a batch, and with a column that goes through the
// sink between the typed ones.
TEST_F(ColumnarPathTest, PagesLongerThanABatch) {
  std::vector<std::string> cols = {Col("n", "int8"), Col("s", "varchar"), Col("t", "timestamp"),
                                   Col("p", "int4", 0), Col("b", "bool")};
  auto page = [](int64_t first, int64_t rows) {
    std::vector<std::string> out;
    for (int64_t r = first; r < first + rows; ++r) {
      out.push_back(Sprintf(
          R"(%s,%s,{"stringValue":"2024-01-01 00:%02d:%02d.%d"},{"longValue":%d},%s)",
          r % 7 == 3 ? R"({"isNull":true})" : Sprintf(R"({"longValue":%d})", r * 1000003),
          r % 5 == 1   ? R"({"isNull":true})"
          : r % 5 == 2 ? Sprintf(R"({"stringValue":"a text longer than sixteen bytes %d"})", r)
                       : Sprintf(R"({"stringValue":"r%d"})", r),
          r / 60 % 60, r % 60, r % 1000, r,
          r % 11 == 4 ? R"({"isNull":true})" : R"({"booleanValue":true})"));
    }
    return out;
  };
  client_->pages.clear();
  client_->pages[""] = Page(cols, page(0, 2500), "p2");
  client_->pages["p2"] = Page(cols, page(2500, 1), "p3");
  client_->pages["p3"] = Page(cols, page(2501, 1300));
  for (int64_t limit : {-1, 1030, 2600}) {
    SCOPED_TRACE(limit);
    std::string got = Both(limit);
    EXPECT_EQ(got.compare(0, 6, "ARROW1"), 0) << got;
  }

  sqlutil::Converter twice;
  twice.Name = "twice";
  twice.InputColumnName = "p";
  twice.InputScanType = sqlutil::ScanType::Plain(sqlutil::ScanKind::kInt32);
  twice.FrameConverter.FieldType = data::FieldType::kInt32;
  twice.FrameConverter.ConverterFunc = [](const sqlutil::ScanValue& in) -> Result<data::Value> {
    return data::Value(static_cast<int32_t>(in.i * 2));
  };
  std::string got = Both(-1, {twice});
  EXPECT_EQ(got.compare(0, 6, "ARROW1"), 0) << got;

  // A NULL into the plain column in the middle of a batch.
  std::vector<std::string> bad = page(0, 1500);
  bad.push_back(R"({"longValue":1},{"stringValue":"x"},{"stringValue":"2024-01-01 00:00:00"},)"
                R"({"isNull":true},{"booleanValue":false})");
  client_->pages.clear();
  client_->pages[""] = Page(cols, bad);
  EXPECT_EQ(Both(),
            "plugin: sql: Scan error on column index 3, name \"p\": converting NULL to "
            "int32 is unsupported");
}

// A result whose rows exactly fill the room its frame reserved ("TotalNumRows")
// leaves every typed column at that room: reaching the end of the records
// does not grow a full column by another batch, which would reallocate it
// at twice its size.
TEST_F(ColumnarPathTest, AResultThatFillsItsReservedRoomIsNotGrown) {
  client_->pages.clear();
  std::vector<std::string> records;
  for (int i = 0; i < 5; ++i) {
    records.push_back(Sprintf(R"({"longValue":%d},{"stringValue":"r%d"},{"isNull":true})", i, i));
  }
  client_->pages[""] =
      Page({Col("n", "int8"), Col("s", "varchar"), Col("t", "timestamp")}, records);
  auto rows = Rows::Open(Context(), client_, "q");
  ASSERT_TRUE(rows.ok());
  auto frame = sqlutil::FrameFromRows(**rows, -1, {});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  ASSERT_EQ((*frame)->Rows(), 5u);
  for (size_t i = 0; i < (*frame)->fields.size(); ++i) {
    EXPECT_EQ((*frame)->field(i).vector()->Cap(), 5u) << (*frame)->field(i).name;
  }
}

// A converter with a conversion function keeps its column off the typed
// arrays, even when its field has the column's own type: its values reach
// the function as on the row path.
TEST_F(ColumnarPathTest, ConverterFunctionsStillSeeEveryValue) {
  sqlutil::Converter twice;
  twice.Name = "twice";
  twice.InputColumnName = "n";
  twice.InputScanType = sqlutil::ScanType::Pointer(sqlutil::ScanKind::kInt32);
  twice.FrameConverter.FieldType = data::FieldType::kNullableInt32;
  twice.FrameConverter.ConverterFunc = [](const sqlutil::ScanValue& in) -> Result<data::Value> {
    if (!in.valid) return data::Value(std::optional<int32_t>());
    return data::Value(std::optional<int32_t>(static_cast<int32_t>(in.i * 2)));
  };
  client_->pages.clear();
  client_->pages[""] =
      Page({Col("n", "int4"), Col("s", "varchar")},
           {R"({"longValue":21},{"stringValue":"x"})", R"({"isNull":true},{"stringValue":"y"})"});
  auto rows = Rows::Open(Context(), client_, "q");
  ASSERT_TRUE(rows.ok());
  auto frame = sqlutil::FrameFromRows(**rows, -1, {twice});
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ((*frame)->field(0).Typed<std::optional<int32_t>>().Get(0), 42);
  EXPECT_EQ((*frame)->field(0).Typed<std::optional<int32_t>>().Get(1), std::nullopt);
  Both(-1, {twice});
}

}  // namespace
}  // namespace vt::redshift::driver
