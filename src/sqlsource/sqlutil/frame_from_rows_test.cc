/*
 * Checks how a row cursor turns into one typed frame: row limit, several result sets, default
 * conversions, NULLs, column errors, driver rules and field types found from the values. Most
 * tests build result sets by hand, wrap them in an Answer and pass it to Read, which serves it
 * from an in-memory database and returns the frame or the error. Many error texts are compared in
 * full, so a change of wording in the reader has to be repeated here.
 */
#include "sqlsource/sqlutil/frame_from_rows.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/error_source.h"
#include "sqlsource/sqlutil/errors.h"
#include "sqlsource/testing/memdb.h"

namespace vt::sqlutil {
namespace {

using namespace vt::sqltesting;
using K = ScanKind;
using data::FieldType;

// Runs `answer` through a fresh in-memory connection and reads the frame.
Result<std::shared_ptr<data::Frame>> Read(Answer answer, int64_t limit = -1,
                                          std::vector<Converter> converters = {},
                                          int64_t capacity = 0) {
  // The handler ignores the query text and its arguments, so every query on this database gets the
  // same answer and "q" below is only a placeholder.
  MemDB db([answer](const std::string&, const Args&) { return answer; });
  auto conn = db.Open();
  auto rows = conn->QueryContext(Context(), "q", {});
  if (!rows.ok()) return rows.error();
  // One entry point serves all the tests: the default capacity of 0 reserves nothing, and a test
  // that cares about reservation passes its own number.
  return FrameFromRowsWithCapacity(**rows, limit, capacity, converters);
}

// One non-nullable int64 column "n" holding 0 to n-1, so Numbers(3) gives the rows 0, 1, 2. The
// values restart at 0 in each set, which lets a test see where one set ends and the next begins.
ResultSet Numbers(int n) {
  ResultSet rs{{Col("n", "INT8", ScanType::Plain(K::kInt64), false)}, {}};
  for (int i = 0; i < n; ++i) rs.rows.push_back({I(i)});
  return rs;
}

TEST(FrameFromRowsTest, RowLimit) {
  struct Case {
    int rows;
    int64_t limit;
    size_t want_rows;
    bool notice;
  };
  // Two rows under a limit of 2 still expect the notice, because reaching the limit is what
  // triggers it, whether or not more rows wait. A limit of 0 gives an empty frame without a
  // notice, and -1 reads all five rows.
  for (const Case& c : {Case{5, 2, 2, true}, Case{2, 2, 2, true}, Case{5, 0, 0, false},
                        Case{5, -1, 5, false}, Case{1, 3, 1, false}}) {
    auto f = Read(Answer{{Numbers(c.rows)}}, c.limit);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ((*f)->Rows(), c.want_rows) << c.rows << "/" << c.limit;
    // The field comes from the column list, so it must be there even in the case that keeps no
    // rows.
    ASSERT_EQ((*f)->fields.size(), 1u);
    // A frame without notices may have no meta at all, so the pointer is tested before it is
    // followed.
    bool has_notice = (*f)->meta && !(*f)->meta->notices.empty();
    ASSERT_EQ(has_notice, c.notice) << c.rows << "/" << c.limit;
    if (has_notice) {
      EXPECT_EQ((*f)->meta->notices[0].severity, data::NoticeSeverity::kWarning);
      // The literal 2 fits both cases that reach this check, since each has a limit of 2. A new
      // case with a notice and another limit would need its own text.
      EXPECT_EQ((*f)->meta->notices[0].text,
                "Results have been limited to 2 because the SQL row limit was reached");
    }
  }
}

TEST(FrameFromRowsTest, ResultSetsGoIntoOneFrame) {
  auto f = Read(Answer{{Numbers(2), Numbers(3)}}, -1, {}, 100);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)->Rows(), 5u);
  // The second set's 0, 1, 2 follow the first set's 0, 1 in cursor order.
  EXPECT_EQ((*f)->field(0).Typed<int64_t>().values(), (std::vector<int64_t>{0, 1, 0, 1, 2}));
  // The hint of 100 is far above the five rows read, so this capacity can't come from ordinary
  // growth. It is a lower bound, as a vector may reserve more than it is asked for.
  EXPECT_GE((*f)->field(0).Capacity(), 100u);
  // The limit spans result sets.
  f = Read(Answer{{Numbers(2), Numbers(3)}}, 3);
  // Two rows come from the first set and one from the second; a count restarted per set would give
  // 4 or 5.
  EXPECT_EQ((*f)->Rows(), 3u);
}

// Each result set is read with its own columns; a set whose columns cannot
// fill the first set's fields fails instead of leaving stale cells.
TEST(FrameFromRowsTest, ResultSetsOfAnotherShape) {
  // The base shape for this test, an int64 and a text column. The sets below vary the column count
  // or one column's type against it.
  ResultSet pair{{Col("a", "INT8", ScanType::Plain(K::kInt64), false),
                  Col("b", "TEXT", ScanType::Plain(K::kString), false)},
                 {{I(1), S("x")}}};
  ResultSet single{{Col("a", "INT8", ScanType::Plain(K::kInt64), false)}, {{I(2)}}};
  ResultSet floats{{Col("a", "FLOAT8", ScanType::Plain(K::kFloat64), false),
                    Col("b", "TEXT", ScanType::Plain(K::kString), false)},
                   {{F(2.5), S("y")}}};
  // The set number in the message counts from zero, so "result set 1" is the second one. Each side
  // is listed as column name and field type.
  auto f = Read(Answer{{pair, single}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "sql: Scan error on result set 1: its columns (a []int64) differ from those of the "
            "first result set (a []int64, b []string)");
  // The names and the column count agree here; only the type of "a" differs, and that alone has to
  // fail the read.
  f = Read(Answer{{pair, floats}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "sql: Scan error on result set 1: its columns (a []float64, b []string) differ from "
            "those of the first result set (a []int64, b []string)");
  // The same field types through other scan types: the later set is read
  // with its own (byte strings and NULLs into the nullable text field).
  ResultSet text{{Col("s", "TEXT", ScanType::Plain(K::kString), true)}, {{S("a")}}};
  ResultSet raw{{Col("s", "BYTEA", ScanType::Plain(K::kBytes), true)}, {{Bytes("b")}, {Null()}}};
  // The shapes are compared by field type, not by scan type: plain strings and plain bytes both
  // fill a nullable string field, so these two sets fit together.
  f = Read(Answer{{text, raw}});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const auto& s = (*f)->field(0).Typed<std::optional<std::string>>();
  ASSERT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Get(1), "b");
  EXPECT_FALSE(s.Get(2));

  // The generic path needs only as many columns.
  Converter dyn;
  // One rule with Dynamic set moves the whole read to the generic path. Its type name equals that
  // of no column here, so the rule serves as a switch and not as a conversion.
  dyn.Dynamic = true;
  dyn.InputTypeName = "-never-";
  // The static path rejected this same pair of sets by listing both shapes. Here only the counts,
  // 1 against 2, are compared and reported.
  f = Read(Answer{{pair, single}}, -1, {dyn});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "sql: Scan error on result set 1: it has 1 columns, the first result set 2");
}

TEST(FrameFromRowsTest, DefaultConversionsByScanTypeAndNullability) {
  struct Case {
    ScanType scan;
    // An empty optional stands for a column whose nullability is not reported, which has to be
    // treated as nullable.
    std::optional<bool> nullable;
    FieldType field;
    std::string rule;
  };
  // NullAware and Pointer scan types give a nullable field even when the column says it is not
  // nullable, and so do plain bytes, which become nullable text. Plain numbers follow the column:
  // kFloat32 gives kNullableFloat32 or kFloat32.
  const Case cases[] = {
      {ScanType::Plain(K::kInt64), true, FieldType::kNullableInt64, "NULLABLE int64 converter"},
      {ScanType::Plain(K::kInt64), false, FieldType::kInt64, "Default converter for c"},
      {ScanType::Plain(K::kInt64), std::nullopt, FieldType::kNullableInt64,
       "NULLABLE int64 converter"},
      {ScanType::Plain(K::kFloat64), true, FieldType::kNullableFloat64,
       "NULLABLE decimal converter"},
      {ScanType::Plain(K::kString), true, FieldType::kNullableString, "nullable string converter"},
      {ScanType::Plain(K::kTime), true, FieldType::kNullableTime, "NULLABLE time.Time converter"},
      {ScanType::Plain(K::kBool), true, FieldType::kNullableBool, "nullable bool converter"},
      {ScanType::NullAware(K::kUint8), true, FieldType::kNullableString, "nullable byte converter"},
      {ScanType::NullAware(K::kInt16), false, FieldType::kNullableInt16, "Default converter for c"},
      {ScanType::Pointer(K::kInt32), false, FieldType::kNullableInt32, "Default converter for c"},
      {ScanType::Plain(K::kBytes), false, FieldType::kNullableString, "[[]uint8] String converter"},
      {ScanType::Plain(K::kAny), true, FieldType::kNullableString,
       "[interface {}] String converter"},
      // Nullable plain types without a table entry keep their width and
      // take NULLs (the table alone would give a plain field that fails on
      // the first NULL).
      {ScanType::Plain(K::kInt16), true, FieldType::kNullableInt16, "NULLABLE int16 converter"},
      {ScanType::Plain(K::kFloat32), true, FieldType::kNullableFloat32,
       "NULLABLE float32 converter"},
      {ScanType::Plain(K::kUint32), true, FieldType::kNullableUint32, "NULLABLE uint32 converter"},
      {ScanType::Plain(K::kFloat32), false, FieldType::kFloat32, "Default converter for c"},
  };
  for (const Case& c : cases) {
    // The factory takes a plain bool, so the unreported case is turned into true here.
    Converter conv = NewDefaultConverter("c", c.nullable.value_or(true), c.scan);
    EXPECT_EQ(conv.Name, c.rule) << ScanTypeName(c.scan);
    EXPECT_EQ(conv.FrameConverter.FieldType, c.field) << ScanTypeName(c.scan);
    // The same choice is checked through MakeScanRow with no driver rules. It receives the
    // optional unchanged and must itself read an empty one as nullable.
    auto rc = MakeScanRow({Col("c", "T", c.scan, c.nullable)}, {"c"}, {});
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(rc->Converters[0].Name, c.rule);
  }
}

TEST(FrameFromRowsTest, NullsAndValuesLandInTypedFields) {
  Time t{1704153600LL * 1000000000LL, 0};
  // Row 0 has a value in every column. Row 1 is NULL everywhere except "ts", the only column
  // declared not nullable.
  ResultSet rs{{Col("i16", "INT2", ScanType::Plain(K::kInt16), true),
                Col("f32", "FLOAT4", ScanType::Plain(K::kFloat32), true),
                Col("s", "TEXT", ScanType::Plain(K::kString), true),
                Col("ts", "TIMESTAMP", ScanType::Plain(K::kTime), false),
                Col("raw", "BYTEA", ScanType::Plain(K::kBytes), true),
                Col("ch", "CHAR", ScanType::NullAware(K::kUint8), true)},
               {{I(7), F(0.5), S("a"), T(t), Bytes("xy"), I(65)},
                {Null(), Null(), Null(), T(t), Null(), Null()}}};
  auto f = Read(Answer{{rs}});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const data::Frame& fr = **f;
  EXPECT_EQ(fr.field(0).Typed<std::optional<int16_t>>().Get(0), int16_t{7});
  EXPECT_FALSE(fr.field(0).Typed<std::optional<int16_t>>().Get(1));
  EXPECT_EQ(fr.field(1).Typed<std::optional<float>>().Get(0), 0.5f);
  EXPECT_FALSE(fr.field(1).Typed<std::optional<float>>().Get(1));
  EXPECT_FALSE(fr.field(2).Typed<std::optional<std::string>>().Get(1));
  EXPECT_EQ(fr.field(3).Typed<Time>().Get(1), t);
  EXPECT_EQ(fr.field(4).Typed<std::optional<std::string>>().Get(0), "xy");
  // A single-byte column holds a character code, so 65 is expected as the text "A" and not as
  // "65".
  EXPECT_EQ(fr.field(5).Typed<std::optional<std::string>>().Get(0), "A");
  EXPECT_EQ(fr.field(0).name, "i16");

  // Byte codes from 0x80 are characters too, written as UTF-8: a lone byte
  // would be invalid text in a string column.
  ResultSet chars{{Col("ch", "CHAR", ScanType::NullAware(K::kUint8), true)},
                  {{I(0xE9)}, {I(0xFF)}, {I(0x7F)}}};
  // 0xE9 and 0xFF each need two bytes in UTF-8 (0xE9 becomes C3 A9), while 0x7F is the last code
  // that stays one byte.
  auto c = Read(Answer{{chars}});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto& ch = (*c)->field(0).Typed<std::optional<std::string>>();
  EXPECT_EQ(ch.Get(0), "\u00e9");
  EXPECT_EQ(ch.Get(1), "\u00ff");
  EXPECT_EQ(ch.Get(2), "\x7f");
  // Boxing is a separate route from appending straight to the typed field, so it has to produce
  // the same text for the same code.
  ScanValue boxed(ScanType::NullAware(K::kUint8));
  boxed.valid = true;
  boxed.u = 0xE9;
  EXPECT_EQ(std::get<std::optional<std::string>>(BoxScanValue(boxed)), "\u00e9");

  // A NULL in a column reported as not nullable fails the row scan.
  ResultSet strict{{Col("n", "INT8", ScanType::Plain(K::kInt64), false)}, {{I(1)}, {Null()}}};
  // The first row is fine and the second is NULL. The whole read fails, and the good row is not
  // handed back as a partial frame.
  auto e = Read(Answer{{strict}});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(
      e.error().Message(),
      "sql: Scan error on column index 0, name \"n\": converting NULL to int64 is unsupported");
}

TEST(FrameFromRowsTest, ColumnErrors) {
  // There are no rows, so the error can only come from looking at the column list.
  ResultSet dup{
      {Col("a", "T", ScanType::Plain(K::kInt64)), Col("b", "T", ScanType::Plain(K::kInt64)),
       Col("a", "T", ScanType::Plain(K::kInt64))},
      {}};
  auto f = Read(Answer{{dup}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(
      f.error().Message(),
      "duplicate column names are not allowed, found identical name \"a\" at column indices 0 "
      "and 2");
  // The duplicate name comes from the query's result, so the error must be marked as downstream.
  EXPECT_TRUE(IsDownstreamError(f.error()));

  ResultSet unknown{{sqlutil::ColumnType{"g", "GEOMETRY", true, std::nullopt}}, {}};
  f = Read(Answer{{unknown}});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "type \"GEOMETRY\" is not supported (column \"g\")");
  // Callers can recognise this failure by its type, without parsing the message.
  EXPECT_NE(As<ColumnTypeNotSupportedError>(f.error()), nullptr);

  Answer broken{{Numbers(3)}};
  broken.iter_error = Error::New("connection reset");
  // The cursor error fails the read even though three rows were set up ahead of it, and it carries
  // the downstream mark.
  f = Read(broken);
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsDownstreamError(f.error()));
}

TEST(FrameFromRowsTest, DriverRulesMatchAndConvert) {
  Converter by_regex;
  by_regex.Name = "numeric as float";
  by_regex.InputTypeName = "-never-";
  // The pattern is a prefix, so it accepts "NUMERIC(10,2)" with any precision, where an exact type
  // name would have to repeat it.
  by_regex.InputTypeRegex = std::make_shared<RE2>("^NUMERIC");
  // The column itself reports kAny. The rule's scan type takes over, which is why the function
  // below can read in.s.
  by_regex.InputScanType = ScanType::Plain(K::kString);
  by_regex.FrameConverter.FieldType = FieldType::kNullableFloat64;
  // This form of conversion also receives the column, here to show that the full database type
  // name arrives.
  by_regex.FrameConverter.ConvertWithColumn = [](const ScanValue& in,
                                                 const ColumnType& col) -> Result<data::Value> {
    EXPECT_EQ(col.database_type_name, "NUMERIC(10,2)");
    return data::Value(std::optional<double>(std::stod(in.s)));
  };
  Converter by_name;
  by_name.Name = "code upper";
  by_name.InputTypeName = "-never-";
  // This rule is chosen by column name, whatever the database type is.
  by_name.InputColumnName = "code";
  by_name.FrameConverter.FieldType = FieldType::kString;
  by_name.FrameConverter.ConverterFunc = [](const ScanValue& in) -> Result<data::Value> {
    if (in.s == "bad") return Error::New("bad code");
    return data::Value(std::string("<" + in.s + ">"));
  };
  Converter wrong;
  wrong.Name = "wrong type";
  wrong.InputTypeName = "-never-";
  wrong.InputColumnName = "w";
  // The rule declares an int64 field but its function returns a string, a mismatch that shows up
  // only when a value is converted.
  wrong.FrameConverter.FieldType = FieldType::kInt64;
  wrong.FrameConverter.ConverterFunc = [](const ScanValue&) -> Result<data::Value> {
    return data::Value(std::string("x"));
  };
  ResultSet rs{{Col("price", "NUMERIC(10,2)", ScanType::Plain(K::kAny)),
                Col("code", "TEXT", ScanType::Plain(K::kString), false)},
               {{S("1.25"), S("ab")}}};
  auto f = Read(Answer{{rs}}, -1, {by_regex, by_name});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ((*f)->field(0).Typed<std::optional<double>>().Get(0), 1.25);
  EXPECT_EQ((*f)->field(1).Typed<std::string>().Get(0), "<ab>");

  // "1" still converts in the first column, so the failure comes from "bad" in the second. The
  // function's error must come back without added text.
  rs.rows = {{S("1"), S("bad")}};
  f = Read(Answer{{rs}}, -1, {by_regex, by_name});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "bad code");

  ResultSet ws{{Col("w", "TEXT", ScanType::Plain(K::kString), false)}, {{S("1")}}};
  // The boxed value's type is compared with the field's before it is stored, and the message names
  // the rule at fault.
  f = Read(Answer{{ws}}, -1, {wrong});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "converter \"wrong type\" returned a string value for a []int64 field");
}

TEST(FrameFromRowsTest, DynamicDiscovery) {
  Converter dyn;
  dyn.Dynamic = true;
  dyn.InputTypeName = "-never-";
  Converter override_rule;
  override_rule.InputTypeName = "-never-";
  override_rule.InputColumnName = "o";
  override_rule.FrameConverter.FieldType = FieldType::kNullableInt64;
  // On the dynamic path the function gets the raw value in in.any. Index 0 is the NULL alternative
  // and has to be tested first, since std::get<int64_t> would throw on it.
  override_rule.FrameConverter.ConverterFunc = [](const ScanValue& in) -> Result<data::Value> {
    if (in.any.index() == 0) return data::Value(std::optional<int64_t>());
    return data::Value(std::optional<int64_t>(std::get<int64_t>(in.any) * 10));
  };
  Time t{0, 0};
  // Each column sets one discovery problem: "n" mixes integer and float, "t" has a NULL in the
  // middle, "s" mixes bytes, integer and string, "z" is all NULL, and "o" belongs to the override
  // rule.
  ResultSet rs{{Col("n", "", ScanType::Plain(K::kAny)), Col("t", "", ScanType::Plain(K::kAny)),
                Col("s", "", ScanType::Plain(K::kAny)), Col("z", "", ScanType::Plain(K::kAny)),
                Col("o", "", ScanType::Plain(K::kAny))},
               {{Null(), T(t), Bytes("b"), Null(), I(1)},
                {I(2), Null(), I(5), Null(), Null()},
                {F(2.5), T(t), S("x"), Null(), I(3)}}};
  auto f = Read(Answer{{rs}}, 10, {dyn, override_rule});
  ASSERT_TRUE(f.ok()) << f.error().Message();
  const data::Frame& fr = **f;
  // The last value, 2.5, makes the field a float, and the earlier integer 2 has to fit into it.
  EXPECT_EQ(fr.field(0).Type(), FieldType::kNullableFloat64);
  EXPECT_EQ(fr.field(0).Typed<std::optional<double>>().Get(2), 2.5);
  EXPECT_EQ(fr.field(1).Type(), FieldType::kNullableTime);
  // The string "x" in the last row makes this a text field, so the integer 5 is stored as "5".
  EXPECT_EQ(fr.field(2).Typed<std::optional<std::string>>().Get(1), "5");
  // With no value to decide from, the field falls back to nullable text.
  EXPECT_EQ(fr.field(3).Type(), FieldType::kNullableString);
  // The override wins over discovery: the 3 in the last row comes out as 3 * 10 = 30.
  EXPECT_EQ(fr.field(4).Typed<std::optional<int64_t>>().Get(2), 30);
  // Three rows stay below the limit of 10, so no notice is due.
  EXPECT_FALSE(fr.meta && !fr.meta->notices.empty());

  // The last non-null value decides: a string after a number cannot be
  // read as a number.
  ResultSet mixed{{Col("m", "", ScanType::Plain(K::kAny))}, {{S("a")}, {I(1)}}};
  // The values are "a" and then 1. The 1 makes the field numeric, and then "a" can't be converted.
  f = Read(Answer{{mixed}}, -1, {dyn});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(),
            "conversion error, expected int or float input but got type string for value \"a\"");
}

}  // namespace
}  // namespace vt::sqlutil
