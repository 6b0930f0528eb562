/*
 * Pins the exact JSON text that the frame writer produces and what the reader rebuilds from such
 * text. The writer tests turn small frames into strings through Json and DataOf and compare them
 * byte for byte, so key order and number formatting count as part of the contract. The reader
 * tests work in two ways: they feed written text back in and compare both the rewritten text and
 * selected typed values, or they parse handmade text for acceptance, saturation and exact error
 * messages. The two directions meet in the side lists "entities" and "nanos", which carry what a
 * plain JSON number or null cannot.
 */
#include "sdk/data/json/frame_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vt::data {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// A failed write is recorded as a non-fatal failure and yields an empty string, so the caller's
// comparison fails too instead of dereferencing an error result.
std::string Json(const Frame& f, FrameInclude inc = FrameInclude::kAll) {
  auto r = FrameToJSON(f, inc);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

// Wraps the values in a frame with one unnamed, unlabelled field and writes only the data part, so
// expected texts show nothing but the value encoding.
template <class V>
std::string DataOf(std::vector<V> values) {
  auto f = NewFrame("", NewField<V>("", std::nullopt, values));
  return Json(*f, FrameInclude::kDataOnly);
}

TEST(FrameJsonTest, DataValuesEntitiesAndNanos) {
  // Sub-millisecond parts go to "nanos"; times are floored, zones dropped.
  EXPECT_EQ(DataOf<Time>({Time::FromUnixNanos(1'000'500)}),
            R"({"data":{"values":[[1]],"nanos":[[500]]}})");
  // For -1 ns, flooring gives -1 ms plus 999999 ns, since -1000000 + 999999 = -1. The second time
  // is a whole 2 ms, yet it still gets a 0 because a nanos list has one entry per row once any row
  // needs it.
  EXPECT_EQ(DataOf<Time>({Time::FromUnixNanos(-1, 3600), Time::FromUnixNanos(2'000'000, -60)}),
            R"({"data":{"values":[[-1,2]],"nanos":[[999999,0]]}})");

  // NaN sits in row 1 and infinity in row 2, and those row indexes are what "entities" lists. The
  // string field has none, but it keeps a null placeholder so that positions still match the
  // fields.
  auto f = NewFrame("", NewField<double>("", std::nullopt, {1.5, kNaN, kInf}),
                    NewField<std::string>("", std::nullopt, {"x", "y", "z"}));
  EXPECT_EQ(
      Json(*f, FrameInclude::kDataOnly),
      R"({"data":{"values":[[1.5,null,null],["x","y","z"]],"entities":[{"NaN":[1],"Inf":[2]},null]}})");

  // A null is not an entity; a set NaN in a nullable field is.
  EXPECT_EQ(DataOf<std::optional<double>>({std::nullopt}), R"({"data":{"values":[[null]]}})");
  EXPECT_EQ(DataOf<std::optional<float>>({-kInf, std::nullopt}),
            R"({"data":{"values":[[null,null]],"entities":[{"NegInf":[0]}]}})");
}

TEST(FrameJsonTest, ValueFormsByType) {
  // The wanted text holds only the inner array of one field; the loop adds the surrounding object.
  struct Case {
    std::string got, want;
  };
  const Case kCases[] = {
      {DataOf<int64_t>({INT64_MIN, 0, INT64_MAX}), "[-9223372036854775808,0,9223372036854775807]"},
      {DataOf<uint64_t>({UINT64_MAX}), "[18446744073709551615]"},
      {DataOf<int8_t>({-128, 127}), "[-128,127]"},
      {DataOf<uint8_t>({255}), "[255]"},
      {DataOf<double>({0, -0.0, 1e-6, 1e-7, 1e21, 1e20, 123456789.125, 0.1}),
       "[0,-0,0.000001,1e-07,1e+21,100000000000000000000,123456789.125,0.1]"},
      {DataOf<float>({0.1f, 1e-7f, 3.4028235e38f, 16777216.0f}),
       "[0.1,1e-07,3.4028235e+38,16777216]"},
      {DataOf<std::string>({"<a&b>", "\xe2\x80\xa8", "bad\xff", "q\"\\\n"}),
       R"(["\u003ca\u0026b\u003e","\u2028","bad\ufffd","q\"\\\n"])"},
      {DataOf<std::optional<bool>>({true, false, std::nullopt}), "[true,false,null]"},
      {DataOf<JsonRawMessage>({JsonRawMessage{R"({"a":1})"}, JsonRawMessage{},
                               JsonRawMessage{"{bad"}, JsonRawMessage{" [1, 2] "}}),
       R"([{"a":1},null,null, [1, 2] ])"},
      {DataOf<std::optional<EnumItemIndex>>({EnumItemIndex{65535}, std::nullopt}), "[65535,null]"},
  };
  for (const Case& c : kCases) {
    // Matching the whole object also proves that none of these cases produces "entities" or
    // "nanos".
    EXPECT_EQ(c.got, R"({"data":{"values":[)" + c.want + "]}}");
  }
}

TEST(FrameJsonTest, SchemaFormAndIncludeSelection) {
  // The three fields differ in labels on purpose: absent labels leave the key out, an empty set is
  // written as {}, and filled labels come out sorted by key although "b" is given first. Names and
  // label values keep < and > as they are.
  auto f = NewFrame("n<1>", NewField<std::optional<double>>("v", std::nullopt, {1.0}),
                    NewField<Time>("", Labels{{"b", "<2>"}, {"a", "1"}}, {Time{}}),
                    NewField<JsonRawMessage>("j", Labels{}, {JsonRawMessage{"1"}}));
  f->ref_id = "A";
  FieldConfig cfg;
  cfg.unit = "s";
  f->fields[2]->SetConfig(cfg);
  auto meta = std::make_shared<FrameMeta>();
  meta->executed_query_string = "a<b";
  f->meta = meta;
  const std::string schema =
      R"({"name":"n<1>","refId":"A","meta":{"typeVersion":[0,0],"executedQueryString":"a\u003cb"},"fields":[)"
      R"({"name":"v","type":"number","typeInfo":{"frame":"float64","nullable":true}},)"
      R"({"type":"time","typeInfo":{"frame":"time.Time"},"labels":{"a":"1","b":"<2>"}},)"
      R"({"name":"j","type":"other","typeInfo":{"frame":"json.RawMessage"},"labels":{},"config":{"unit":"s"}}]})";
  // A default Time is written as 0 with no remainder, so no "nanos" key appears.
  const std::string data = R"({"values":[[1],[0],[1]]})";
  EXPECT_EQ(Json(*f), R"({"schema":)" + schema + R"(,"data":)" + data + "}");
  EXPECT_EQ(Json(*f, FrameInclude::kSchemaOnly), R"({"schema":)" + schema + "}");
  EXPECT_EQ(Json(*f, FrameInclude::kDataOnly), R"({"data":)" + data + "}");
  // Zero matches none of the three selections, and the result is an empty object, not an error.
  EXPECT_EQ(Json(*f, static_cast<FrameInclude>(0)), "{}");

  // With no fields, both arrays are still present but empty, while the empty name and reference id
  // are left out.
  Frame bare;
  EXPECT_EQ(Json(bare), R"({"schema":{"fields":[]},"data":{"values":[]}})");
}

TEST(FrameJsonTest, MalformedFramesAndFrameLists) {
  auto unequal = NewFrame("", NewField<int64_t>("a", std::nullopt, {1, 2}),
                          NewField<int64_t>("b", std::nullopt, {1}));
  const char* kLenErr = "frame has different field lengths, field 0 is len 2 but field 1 is len 1";
  // The length check runs before the selection is looked at, so even a schema without any values
  // is refused.
  for (FrameInclude inc :
       {FrameInclude::kAll, FrameInclude::kDataOnly, FrameInclude::kSchemaOnly}) {
    EXPECT_EQ(FrameToJSON(*unequal, inc).error().Message(), kLenErr);
  }
  // The first frame in the list is written successfully before the second fails. The text must
  // still be cut back to "keep", with no bracket or half list left behind.
  std::string out = "keep";
  EXPECT_TRUE(AppendFramesJSON(out, {NewFrame("ok"), unequal}));
  EXPECT_EQ(out, "keep");

  // A null frame pointer is a legal list entry and becomes a JSON null.
  auto ok = MarshalJSON(Frames{NewFrame("a"), nullptr});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, R"([{"schema":{"name":"a","fields":[]},"data":{"values":[]}},null])");
}

// Every field type survives writing and reading, including the values
// that only "entities" and "nanos" carry.
TEST(FrameJsonTest, RoundTripsEveryType) {
  using std::nullopt;
  // Plain and nullable types alternate, with nulls, range limits, NaN, negative infinity and a
  // negative time among the values. The checks below address fields by position: 8 is "f32", 9 is
  // "f64", 12 is "t" and 14 is "j".
  auto f = NewFrame(
      "rt", NewField<int8_t>("i8", Labels{}, {-1, 2}),
      NewField<std::optional<int16_t>>("i16", nullopt, {nullopt, 3}),
      NewField<int32_t>("i32", nullopt, {INT32_MIN, 0}),
      NewField<std::optional<int64_t>>("i64", nullopt, {INT64_MAX, nullopt}),
      NewField<uint8_t>("u8", nullopt, {255, 0}), NewField<uint16_t>("u16", nullopt, {1, 2}),
      NewField<std::optional<uint32_t>>("u32", nullopt, {UINT32_MAX, nullopt}),
      NewField<uint64_t>("u64", nullopt, {UINT64_MAX, 0}),
      NewField<float>("f32", nullopt, {0.1f, static_cast<float>(kNaN)}),
      NewField<std::optional<double>>("f64", Labels{{"a", "b"}}, {-kInf, nullopt}),
      NewField<std::string>("s", nullopt, {"<x>", ""}),
      NewField<std::optional<bool>>("b", nullopt, {true, nullopt}),
      NewField<Time>("t", nullopt, {Time::FromUnixNanos(1'234'567'891), Time::FromUnixNanos(-5)}),
      NewField<std::optional<Time>>("nt", nullopt, {nullopt, Time::FromUnixNanos(7)}),
      NewField<JsonRawMessage>("j", nullopt, {JsonRawMessage{R"({"a":[1,2]})"}, JsonRawMessage{}}),
      NewField<std::optional<EnumItemIndex>>("e", nullopt, {EnumItemIndex{4}, nullopt}));
  f->ref_id = "R";
  auto meta = std::make_shared<FrameMeta>();
  meta->type = "timeseries-wide";
  f->meta = meta;
  const std::string text = Json(*f);
  auto back = UnmarshalFrameJSON(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Writing the parsed frame again must give the same text, which covers the fields that are not
  // inspected one by one below.
  EXPECT_EQ(Json(**back), text);
  const Frame& b = **back;
  EXPECT_EQ(b.fields[8]->Type(), FieldType::kFloat32);
  EXPECT_TRUE(std::isnan(b.fields[8]->Typed<float>().Get(1)));
  EXPECT_EQ(b.fields[9]->Typed<std::optional<double>>().Get(0), -kInf);
  // This time travels as 1234 ms plus 567891 ns; the -5 in the next row travels as -1 ms plus
  // 999995 ns.
  EXPECT_EQ(b.fields[12]->Typed<Time>().Get(0).unix_nanos, 1'234'567'891);
  EXPECT_EQ(b.fields[12]->Typed<Time>().Get(1).unix_nanos, -5);
  // Absent labels and an empty label set are different states, and both must survive.
  EXPECT_FALSE(b.fields[1]->labels.has_value());
  EXPECT_TRUE(b.fields[0]->labels.has_value());
  // An empty raw message is written as null and comes back as empty bytes, not as the text "null".
  EXPECT_EQ(b.fields[14]->Typed<JsonRawMessage>().Get(1).bytes, "");
}

TEST(FrameJsonTest, NegativeZeroKeepsItsSignThroughARoundTrip) {
  auto f = NewFrame("z", NewField<float>("f32", std::nullopt, {-0.0f, 0.0f}),
                    NewField<std::optional<double>>("f64", std::nullopt, {-0.0, std::nullopt}));
  const std::string text = Json(*f, FrameInclude::kDataOnly);
  EXPECT_EQ(text, R"({"data":{"values":[[-0,0],[-0,null]]}})");
  auto back = UnmarshalFrameJSON(Json(*f));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(Json(**back, FrameInclude::kDataOnly), text);
  // The sign bit has to be tested directly, because -0.0 == 0.0 is true and an equality check
  // would miss a lost sign.
  EXPECT_TRUE(std::signbit((*back)->fields[0]->Typed<float>().Get(0)));
  EXPECT_FALSE(std::signbit((*back)->fields[0]->Typed<float>().Get(1)));
  EXPECT_TRUE(std::signbit(*(*back)->fields[1]->Typed<std::optional<double>>().Get(0)));
}

TEST(FrameJsonTest, ReaderAcceptsNanosBeforeValuesAndAliases) {
  // Here "nanos" and "entities" come before the values they amend, so the reader cannot apply them
  // on sight. The type names "time" and "double" are accepted besides "time.Time" and "float64",
  // which the writer emits.
  auto r = UnmarshalFrameJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"time"}},{"typeInfo":{"frame":"double","nullable":true}}]},)"
      R"("data":{"nanos":[[5],null],"entities":[null,{"Inf":[0]}],"values":[[1],[null]]}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // 1 ms is 1000000 ns, plus the 5 from "nanos".
  EXPECT_EQ((*r)->fields[0]->Typed<Time>().Get(0).unix_nanos, 1'000'005);
  EXPECT_EQ((*r)->fields[1]->Type(), FieldType::kNullableFloat64);
  // The value itself is null, but the entity at row 0 turns it into a set infinity, even in a
  // nullable field.
  EXPECT_EQ((*r)->fields[1]->Typed<std::optional<double>>().Get(0), kInf);
}

// The last millisecond that fits has less than a millisecond of room: its
// nanoseconds saturate instead of wrapping to a negative instant.
TEST(FrameJsonTest, ReaderSaturatesNanosAtTheLastInstant) {
  // The largest int64 is 9223372036854775807, so the last full millisecond leaves room for 775807
  // ns. The first field overshoots that with 999999, the second by exactly one with 775808.
  auto r = UnmarshalFrameJSON(
      R"({"schema":{"fields":[{"typeInfo":{"frame":"time"}},{"typeInfo":{"frame":"time","nullable":true}}]},)"
      R"("data":{"values":[[9223372036854,-9223372036854],[9223372036854,null]],)"
      R"("nanos":[[999999,999999],[775808,0]]}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& plain = (*r)->fields[0]->Typed<Time>();
  EXPECT_EQ(plain.Get(0).unix_nanos, std::numeric_limits<int64_t>::max());
  // Near the lower end, adding nanoseconds moves towards zero, so the sum fits and must stay
  // exact.
  EXPECT_EQ(plain.Get(1).unix_nanos, -9223372036854'000'000 + 999999);
  EXPECT_EQ((*r)->fields[1]->Typed<std::optional<Time>>().Get(0)->unix_nanos,
            std::numeric_limits<int64_t>::max());
}

TEST(FrameJsonTest, ReaderRejectsMalformedInput) {
  // Ends right after the "data" key, so a case appends its data object and the brace that closes
  // the outer object.
  const std::string kTwoFields =
      R"({"schema":{"fields":[{"typeInfo":{"frame":"int8"}},{"typeInfo":{"frame":"string"}}]},"data":)";
  struct Case {
    std::string text;
    std::string error;  // exact message, or a prefix ending in '*'
  };
  // A repeated "schema" key gets the same message as an unknown one. Row indexes start at 0, so
  // row 1 is already out of range in a one-row field, and 1000000 ns is refused because it would
  // be a whole millisecond. The last time is a valid int64 in milliseconds but overflows once
  // converted to nanoseconds.
  const Case kCases[] = {
      {R"({"schema":{},"other":1})", "unexpected field: other"},
      {R"({"data":{"values":[[1]]},"schema":{}})",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"int128"}}]}})", "unknown field type: int128"},
      {R"({"schema":{"fields":[{"name":"x"}]}})", "schema field 0 has no typeInfo.frame"},
      {R"({"schema":{"fields":[]},"data":{"values":[],"extra":1}})", "unexpected field: extra"},
      {R"({"schema":{},"schema":{}})", "unexpected field: schema"},
      {kTwoFields + R"({"values":[[1]]}})", "values has 1 arrays for 2 fields"},
      {kTwoFields + R"({"values":[[1,2],["a"]]}})", "field 1 has 1 values but field 0 has 2"},
      {kTwoFields + R"({"values":[[300],["a"]]}})", "field \"\" row 0: cannot read 300 as int8"},
      {kTwoFields + R"({"values":[[1],[null]]}})", "field \"\" row 0: cannot read null as string"},
      {kTwoFields + R"({"values":[[1.5],["a"]]}})", "field \"\" row 0: cannot read 1.5 as int8"},
      {kTwoFields + R"({"values":[[1],["a"]],"entities":[{"NaN":[0]}]}})",
       "entities for non-float field 0"},
      {kTwoFields + R"({"values":[[1],["a"]],"nanos":[[1]]}})", "nanos for non-time field 0"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"float64"}}]},"data":{"values":[[1]],"entities":[{"NaN":[1]}]}})",
       "field 0: row 1 out of range (1 rows)"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[1]],"nanos":[[1000000]]}})",
       "nanos of field 0 row 0: 1000000 is not 0..999999"},
      {R"({"schema":{"fields":[{"typeInfo":{"frame":"time.Time"}}]},"data":{"values":[[9223372036854776]]}})",
       "field \"\" row 0: cannot read 9223372036854776 as time.Time"},
      {"[1]", "frame JSON is not an object but array"},
      {"{", "*"},
  };
  for (const Case& c : kCases) {
    auto r = UnmarshalFrameJSON(c.text);
    // Stops the test at once, because the lines below read the error of a result that must have
    // failed.
    ASSERT_FALSE(r.ok()) << c.text;
    // A lone "*" leaves an empty prefix, so any error message passes for that case.
    if (c.error.back() == '*') {
      EXPECT_EQ(r.error().Message().substr(0, c.error.size() - 1),
                c.error.substr(0, c.error.size() - 1));
    } else {
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
}

TEST(FrameJsonTest, FramesReader) {
  // A schema without fields or data is enough for a frame, and null becomes a null pointer that
  // keeps its place in the list.
  auto r = UnmarshalFramesJSON(R"([{"schema":{"name":"a"}},null])");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]->name, "a");
  EXPECT_EQ((*r)[1], nullptr);
  // The top level must be an array; an object is refused.
  EXPECT_FALSE(UnmarshalFramesJSON("{}").ok());
}

}  // namespace
}  // namespace vt::data
