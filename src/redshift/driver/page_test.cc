// The page decoder's direct reading of records (straight off the page's
// bytes) against the parser's reading of the same pages: for every value
// and every malformed field, both give the same cells and the same error,
// by rows and by columns, and a page goes on correctly where the parser
// takes over from the direct reading.
#include "redshift/driver/page.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "redshift/testing/cells.h"
#include "sdk/data/value.h"

namespace vt::redshift::driver {
namespace {

using sqlutil::Cell;

// int8, int2, float8, varchar, timestamp, bool, date, numeric.
constexpr const char* kTypes[] = {"int8",      "int2", "float8", "varchar",
                                  "timestamp", "bool", "date",   "numeric"};
constexpr size_t kColumns = std::size(kTypes);

// A record of every column, field `i` replaced by `field` when i < kColumns.
std::string Record(int row, size_t i = kColumns, std::string_view field = {}) {
  const std::string fields[kColumns] = {
      Sprintf(R"({"longValue":%d})", row),
      Sprintf(R"({"longValue":%d})", -row),
      Sprintf(R"({"doubleValue":%d.25})", row),
      row % 2 ? Sprintf(R"({"stringValue":"row \"%d\""})", row)
              : Sprintf(R"({"stringValue":"row %d"})", row),
      R"({"stringValue":"2024-01-02 03:04:05.123456"})",
      row % 2 ? R"({"booleanValue":true})" : R"({"isNull":true})",
      R"({"stringValue":"2024-03-04"})",
      R"({"stringValue":"12.50"})",
  };
  std::string out = "[";
  for (size_t k = 0; k < kColumns; ++k) {
    if (k) out += ",";
    out += k == i ? std::string(field) : fields[k];
  }
  return out + "]";
}

std::string Page(std::string_view records) {
  std::string out = "{\"ColumnMetadata\":[";
  for (size_t k = 0; k < kColumns; ++k) {
    out += Sprintf(R"(%s{"name":"c%d","nullable":1,"typeName":"%s"})", k ? "," : "", k, kTypes[k]);
  }
  return out + "],\"NextToken\":\"\",\"Records\":" + std::string(records) + ",\"TotalNumRows\":3}";
}

// Every record by Next, shown once the page is read to its end (string
// cells stay valid until the next Open), then the error.
std::string ByRows(const std::string& page, bool parser_only) {
  PageDecoder d;
  if (parser_only) d.UseParserOnlyForTesting();
  if (Error e = d.Open(page)) return "open: " + e.Message();
  std::vector<std::vector<Cell>> rows;
  std::string out;
  for (;;) {
    std::vector<Cell> cells(d.columns().size());
    Result<bool> got = d.Next(cells);
    if (!got.ok()) {
      out = "error: " + got.error().Message();
      break;
    }
    if (!*got) break;
    rows.push_back(cells);
  }
  std::string shown;
  for (const auto& row : rows) {
    for (const Cell& c : row) shown += testing::ShowCell(c) + " | ";
    shown += "\n";
  }
  return shown + out;
}

// A sink whose columns take their values directly, except the bool
// column, whose values come as cells.
class Sink final : public sqlutil::ColumnSink {
 public:
  Sink() {
    const data::FieldType types[kColumns] = {
        data::FieldType::kNullableInt64,   data::FieldType::kNullableInt16,
        data::FieldType::kNullableFloat64, data::FieldType::kNullableString,
        data::FieldType::kNullableTime,    data::FieldType::kNullableBool,
        data::FieldType::kNullableString,  data::FieldType::kNullableFloat64};
    for (size_t k = 0; k < kColumns; ++k) {
      vectors_.push_back(data::NewVector(types[k], 0));
      columns_.push_back({types[k], k == 5 ? nullptr : vectors_[k].get()});
    }
  }
  std::span<const Column> columns() const override { return columns_; }
  Error AppendCell(size_t i, const Cell& cell) override {
    cells_.push_back(Sprintf("c%d=%s", i, testing::ShowCell(cell)));
    return nullptr;
  }
  std::string Shown() const {
    std::string out;
    for (size_t k = 0; k < kColumns; ++k) {
      if (columns_[k].vector == nullptr) continue;
      out += Sprintf("c%d:", k);
      for (size_t r = 0; r < vectors_[k]->Len(); ++r) {
        out += " " + (vectors_[k]->NilAt(r) ? "null" : data::ValueText(vectors_[k]->At(r)));
      }
      out += "\n";
    }
    for (const std::string& c : cells_) out += c + "\n";
    return out;
  }

 private:
  std::vector<std::unique_ptr<data::Vector>> vectors_;
  std::vector<Column> columns_;
  std::vector<std::string> cells_;
};

// Every record by DecodeInto, in batches of two rows, then the error.
std::string ByColumns(const std::string& page, bool parser_only) {
  PageDecoder d;
  if (parser_only) d.UseParserOnlyForTesting();
  if (Error e = d.Open(page)) return "open: " + e.Message();
  Sink sink;
  std::string out;
  for (;;) {
    Error sink_error;
    Result<int64_t> n = d.DecodeInto(sink, 2, &sink_error);
    if (!n.ok()) {
      out = "error: " + n.error().Message();
      break;
    }
    if (*n == 0) break;
  }
  return sink.Shown() + out;
}

// Both readings of `page`, by rows and by columns, must agree; returns the
// rows shown, for the cases that check values too.
std::string Agreed(const std::string& page) {
  const std::string rows = ByRows(page, false);
  EXPECT_EQ(rows, ByRows(page, true)) << page;
  EXPECT_EQ(ByColumns(page, false), ByColumns(page, true)) << page;
  return rows;
}

// Each field form, placed in the middle record of three: the records
// around it are read directly, and the parser takes over at it where the
// direct reading does not know its form.
TEST(PageDirectReadingTest, AgreesWithTheParserOnEveryFieldForm) {
  struct Case {
    size_t column;
    const char* field;
  };
  const Case cases[] = {
      // Integers: range ends, truncation to int2, forms JSON or the
      // column refuses.
      {0, R"({"longValue":0})"},
      {0, R"({"longValue":-0})"},
      {0, R"({"longValue":9223372036854775807})"},
      {0, R"({"longValue":-9223372036854775808})"},
      {0, R"({"longValue":9223372036854775808})"},
      {0, R"({"longValue":-9223372036854775809})"},
      {0, R"({"longValue":12345678901234567890})"},
      {0, R"({"longValue":007})"},
      {0, R"({"longValue":1.0})"},
      {0, R"({"longValue":1e3})"},
      {0, R"({"longValue":-})"},
      {0, R"({"longValue":"5"})"},
      {0, R"({"longValue":null})"},
      {0, R"({"longValue":5 })"},
      {0, R"( {"longValue":5})"},
      {0, R"({"longValue" :5})"},
      {0, R"({"longValue":5,"isNull":false})"},
      {0, R"({"isNull":true,"longValue":5})"},
      {0, R"({"isNull":false})"},
      {0, R"({"doubleValue":1.5})"},
      {0, R"({"longValu":5})"},
      {0, R"({})"},
      {0, R"([])"},
      {1, R"({"longValue":70000})"},
      {1, R"({"longValue":-32769})"},
      // Doubles: the exact fast range and beyond it, the ends of the
      // double range, non-finite strings, forms that are not JSON numbers.
      {2, R"({"doubleValue":0})"},
      {2, R"({"doubleValue":-0.0})"},
      {2, R"({"doubleValue":0.1})"},
      {2, R"({"doubleValue":3.141592653589793})"},
      {2, R"({"doubleValue":0.30000000000000004})"},
      {2, R"({"doubleValue":9007199254740993})"},
      {2, R"({"doubleValue":1e22})"},
      {2, R"({"doubleValue":1e23})"},
      {2, R"({"doubleValue":1E+2})"},
      {2, R"({"doubleValue":25e-1})"},
      {2, R"({"doubleValue":1.7976931348623157e308})"},
      {2, R"({"doubleValue":1e309})"},
      {2, R"({"doubleValue":4.9e-324})"},
      {2, R"({"doubleValue":1e-400})"},
      {2, R"({"doubleValue":123456789012345678901234567890})"},
      {2, R"({"doubleValue":0.000000000000000000000000000001})"},
      {2, R"({"doubleValue":1.})"},
      {2, R"({"doubleValue":.5})"},
      {2, R"({"doubleValue":01.5})"},
      {2, R"({"doubleValue":1e})"},
      {2, R"({"doubleValue":-})"},
      {2, R"({"doubleValue":"NaN"})"},
      {2, R"({"doubleValue":"Infinity"})"},
      {2, R"({"doubleValue":"-Infinity"})"},
      {2, R"({"doubleValue":"nan"})"},
      {2, R"({"longValue":5})"},
      // Texts: every escape, surrogate pairs and lone halves, raw UTF-8.
      {3, R"({"stringValue":""})"},
      {3, R"({"stringValue":"\"\\\/\b\f\n\r\t"})"},
      {3, R"({"stringValue":"\u0041\u00e9\u20AC\u0000!"})"},
      {3, R"({"stringValue":"\ud83d\ude00 and \uD83D\uDE00"})"},
      {3, R"({"stringValue":"\ud83d"})"},
      {3, R"({"stringValue":"\ude00"})"},
      {3, R"({"stringValue":"\ud83dx"})"},
      {3, R"({"stringValue":"\ud83d\u0041"})"},
      {3, R"({"stringValue":"\u12"})"},
      {3, R"({"stringValue":"\u12g4"})"},
      {3, R"({"stringValue":"\x"})"},
      {3, "{\"stringValue\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}"},
      {3, R"({"stringValue":"a text longer than sixteen bytes, then an escape\n"})"},
      {3, R"({"stringValue":5})"},
      // Timestamps: canonical, general, clamped, invalid, escaped.
      {4, R"({"stringValue":"2024-01-02 03:04:05"})"},
      {4, R"({"stringValue":"2024-02-29 23:59:59.999999999"})"},
      {4, R"({"stringValue":"2023-02-29 00:00:00"})"},
      {4, R"({"stringValue":"2024-01-02T03:04:05Z"})"},
      {4, R"({"stringValue":"294247-01-10 04:00:54"})"},
      {4, R"({"stringValue":"2024-01-02 03:04:05\u002e5"})"},
      {4, R"({"stringValue":"later"})"},
      // Booleans and the text conversions.
      {5, R"({"booleanValue":false})"},
      {5, R"({"booleanValue":1})"},
      {5, R"({"booleanValue":tru})"},
      {6, R"({"stringValue":"0099-12-31"})"},
      {6, R"({"stringValue":"bad"})"},
      {7, R"({"stringValue":"-1e3"})"},
      {7, R"({"stringValue":"abc"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Agreed(Page("[" + Record(1) + "," + Record(2, c.column, c.field) + "," + Record(3) + "]"));
  }
}

TEST(PageDirectReadingTest, AgreesWithTheParserOnEveryRecordForm) {
  const std::string records[] = {
      "[]",
      "[ ]",
      "[" + Record(1) + "]",
      "[ " + Record(1) + " ]",
      "[" + Record(1) + ", " + Record(2) + "]",
      // Too few and too many fields, a record that is not an array, a
      // missing comma between records, records that never close.
      "[" + Record(1) + ",[" + std::string(R"({"longValue":1})") + "]]",
      "[" + Record(1) + "," + Record(2).substr(0, Record(2).size() - 1) + R"(,{"longValue":1}])" +
          "]",
      "[" + Record(1) + ",{}]",
      "[" + Record(1) + Record(2) + "]",
      "[" + Record(1) + "," + Record(2),
      "[" + Record(1) + "," + Record(2) + "," + Record(3) + "]",
  };
  for (const std::string& r : records) {
    SCOPED_TRACE(r);
    Agreed(Page(r));
  }
}

// The values the direct reading gives, where they are its own: escapes
// unescaped (and kept valid to the end of the page), numbers exact.
TEST(PageDirectReadingTest, ReadsValuesExactly) {
  std::string records = "[";
  for (int row = 1; row <= 40; ++row) records += (row > 1 ? "," : "") + Record(row);
  records += "]";
  const std::string shown = Agreed(Page(records));
  for (
      const char* row :
      {R"(int 39 | int -39 | float 39.25 | string "row \"39\"" | )"
       R"(time 2024-01-02T03:04:05.123456Z | bool true | string "2024-03-04T00:00:00Z" | float 12.5 | )",
       R"(int 40 | int -40 | float 40.25 | string "row 40" | )"
       R"(time 2024-01-02T03:04:05.123456Z | null | string "2024-03-04T00:00:00Z" | float 12.5 | )"}) {
    EXPECT_NE(shown.find(row), std::string::npos) << shown;
  }
  EXPECT_EQ(shown.find("error"), std::string::npos) << shown;

  const std::string values =
      Agreed(Page("[" + Record(1, 3, R"({"stringValue":"\u00e9\ud83d\ude00\"\n"})") + "," +
                  Record(2, 2, R"({"doubleValue":0.30000000000000004})") + "," +
                  Record(3, 2, R"({"doubleValue":0.1234567890123456789012})") + "," +
                  Record(4, 2, R"({"doubleValue":-1234567890123456789012e-3})") + "]"));
  EXPECT_NE(values.find("string \"\xC3\xA9\xF0\x9F\x98\x80\\\"\\n\""), std::string::npos) << values;
  // Numbers of more than 19 digits too, which simdjson's own On-Demand
  // reading gets wrong (0.0017082781258626382 for the first).
  for (const char* number : {"float 0.30000000000000004 |", "float 0.12345678901234568 |",
                             "float -1.2345678901234568e+18 |"}) {
    EXPECT_NE(values.find(number), std::string::npos) << values;
  }
}

}  // namespace
}  // namespace vt::redshift::driver
