/*
 * Checks the JSON forms of the field configuration records and of the frame metadata against exact
 * text. The larger cases build a record in code, compare its ToJSON output with a literal, then
 * read that text with FromJSON and write it again. The second text must equal the first, which
 * stands in for comparing the records member by member. Member order, omission and escaping are
 * fixed by the literals, so a change in a WriteJSON overload has to be matched here.
 */
#include "sdk/data/field_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/data/frame_meta.h"

namespace vt::data {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The finite cases sit on both sides of the switch to exponent form: 100000 has decimal exponent 5
// and stays plain, while 1e6 has 6; 0.0001 has -4 and stays plain, while 0.00001 has -5. NaN and
// +Inf do not survive a round trip, because both are written as null and null reads back as -Inf.
TEST(ConfFloat64Test, WriteAndRead) {
  struct Case {
    double v;
    const char* json;
  } cases[] = {{100000, "100000"}, {1e6, "1e+06"},     {1234567, "1.234567e+06"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-kInf, "null"},
               {NAN, "null"},      {kInf, "null"},     {2.5, "2.5"}};
  for (const Case& c : cases) EXPECT_EQ(ToJSON(ConfFloat64{c.v}), c.json) << c.v;
  ConfFloat64 f;
  ASSERT_TRUE(FromJSON("null", &f).ok());
  EXPECT_EQ(f.value, -kInf);
  ASSERT_TRUE(FromJSON("1e+06", &f).ok());
  EXPECT_EQ(f.value, 1e6);
  EXPECT_FALSE(FromJSON("\"1\"", &f).ok());
}

TEST(ThresholdTest, ReadRules) {
  Threshold t;
  ASSERT_TRUE(FromJSON(R"({"value":null,"color":"green"})", &t).ok());
  EXPECT_EQ(t.value.value, -kInf);
  EXPECT_EQ(t.color, "green");
  ASSERT_TRUE(FromJSON(R"({"value":"5","state":"ok"})", &t).ok());
  EXPECT_EQ(t.value.value, -kInf);  // only numbers are read
  // The value is valid here, so the failure comes from the member name alone. Other records, such
  // as FieldConfig, ignore names they do not know.
  EXPECT_EQ(FromJSON(R"({"value":1,"colour":"red"})", &t).Message(), "unexpected field: colour");

  // The first step starts at -Inf and so covers everything below 80; its bound appears as null in
  // the JSON, and the empty states are left out.
  ThresholdsConfig cfg{kThresholdsModeAbsolute,
                       {Threshold{{-kInf}, "green", ""}, Threshold{{80}, "red", ""}}};
  std::string json = ToJSON(cfg);
  EXPECT_EQ(
      json,
      R"({"mode":"absolute","steps":[{"value":null,"color":"green"},{"value":80,"color":"red"}]})");
  ThresholdsConfig back;
  ASSERT_TRUE(FromJSON(json, &back).ok());
  EXPECT_EQ(ToJSON(back), json);
  EXPECT_EQ(ToJSON(ThresholdsConfig{}), R"({"mode":"","steps":[]})");
}

TEST(ValueMappingsTest, RoundTripAndUnknownKind) {
  ValueMapper value;
  value.options["1"].text = "one";
  // Key "0" is added after "1" but is written first, because the options are a std::map sorted by
  // key. Index 2 is written, while the zero index of "one" is omitted.
  value.options["0"] = ValueMappingResult{"zero", "red", 2};
  RangeValueMapper range;
  // A bound of 0 is still written, since only an absent optional is omitted; the unset upper bound
  // leaves no "to" member.
  range.from = ConfFloat64{0};
  range.result.text = "low";
  SpecialValueMapper special;
  special.match = "null";
  special.result.text = "none";
  ValueMappings m(3);
  m[0] = std::move(value);
  m[1] = std::move(range);
  m[2] = std::move(special);
  std::string json = ToJSON(m);
  EXPECT_EQ(
      json,
      R"([{"type":"value","options":{"0":{"text":"zero","color":"red","index":2},"1":{"text":"one"}}},)"
      R"({"type":"range","options":{"from":0,"result":{"text":"low"}}},)"
      R"({"type":"special","options":{"match":"null","result":{"text":"none"}}}])");
  ValueMappings back;
  ASSERT_TRUE(FromJSON(json, &back).ok());
  EXPECT_EQ(ToJSON(back), json);
  EXPECT_EQ(FromJSON(R"([{"type":"regex","options":{}}])", &back).Message(),
            "unknown mapping type: regex");
}

TEST(FieldConfigTest, MemberOrderOmissionAndEscaping) {
  EXPECT_EQ(ToJSON(FieldConfig{}), "{}");
  FieldConfig c;
  c.display_name = "<b>&";
  // Zero and false set through these optionals must show up in the output as "min":0 and
  // "filterable":false, unlike a plain member holding its zero value.
  c.SetDecimals(2).SetMin(0).SetMax(1e6).SetFilterable(false);
  c.unit = "ms";
  c.interval = 1000;
  // Map values are JSON text, not plain strings, so a string needs its own quotes, while the "100"
  // below becomes a number.
  c.color["mode"] = R"("fixed")";
  c.custom["width"] = "100";
  c.custom["align"] = R"({"x":[1,2]})";
  c.no_value = "-";
  DataLink link;
  link.title = "go";
  link.target_blank = true;
  link.internal = InternalDataLink{};
  link.internal->query = R"({"expr":"up"})";
  link.internal->datasource_uid = "ds";
  // The times are nanoseconds since the epoch: 1'500'000'000 is 1.5 s and prints as 00:00:01.5Z.
  link.internal->time_range =
      DataLinkTimeRange{Time::FromUnixNanos(1'500'000'000), Time::FromUnixNanos(2'000'000'000)};
  c.links.push_back(link);
  c.type_config = FieldTypeConfig{EnumFieldConfig{{"a", "b"}, {}, {}, {}}};
  std::string json = ToJSON(c);
  EXPECT_EQ(
      json,
      R"({"displayName":"\u003cb\u003e\u0026","filterable":false,"unit":"ms","decimals":2,)"
      R"("min":0,"max":1e+06,"interval":1000,"color":{"mode":"fixed"},)"
      R"("links":[{"title":"go","targetBlank":true,"internal":{"query":{"expr":"up"},)"
      R"("datasourceUid":"ds","timeRange":{"from":"1970-01-01T00:00:01.5Z","to":"1970-01-01T00:00:02Z"}}}],)"
      R"("noValue":"-","type":{"enum":{"text":["a","b"]}},"custom":{"align":{"x":[1,2]},"width":100}})");
  FieldConfig back;
  ASSERT_TRUE(FromJSON(json, &back).ok());
  EXPECT_EQ(ToJSON(back), json);
  // Member names match without regard to case; unknown members are ignored.
  ASSERT_TRUE(FromJSON(R"({"DISPLAYNAME":"x","bogus":1})", &back).ok());
  EXPECT_EQ(back.display_name, "x");
  EXPECT_FALSE(FromJSON(R"({"unit":5})", &back).ok());
}

TEST(FrameMetaTest, JsonForms) {
  // The type version is written even when it is 0.0, so empty metadata does not become {}.
  EXPECT_EQ(ToJSON(FrameMeta{}), R"({"typeVersion":[0,0]})");
  FrameMeta m;
  m.type = FrameType(kFrameTypeTimeSeriesWide);
  m.type_version = {0, 1};
  m.custom = R"({"k":true})";
  QueryStat s;
  s.display_name = "rows";
  s.value = 3;
  m.stats.push_back(s);
  // Severity is written as its name, but the inspect type as its number, here 3.
  m.notices.push_back(Notice{NoticeSeverity::kError, "bad", "http://x", InspectType::kData});
  m.preferred_visualization = "table";
  m.executed_query_string = "SELECT 1 < 2";
  m.unique_row_id_fields = {0, 2};
  std::string json = ToJSON(m);
  EXPECT_EQ(json,
            R"({"type":"timeseries-wide","typeVersion":[0,1],"custom":{"k":true},)"
            R"("stats":[{"displayName":"rows","value":3}],)"
            R"("notices":[{"severity":"error","text":"bad","link":"http://x","inspect":3}],)"
            R"("preferredVisualisationType":"table","executedQueryString":"SELECT 1 \u003c 2",)"
            R"("uniqueRowIdFields":[0,2]})");
  FrameMeta back;
  ASSERT_TRUE(FromJSON(json, &back).ok());
  EXPECT_EQ(ToJSON(back), json);

  Notice n;
  EXPECT_EQ(FromJSON(R"({"severity":"fatal","text":"x"})", &n).Message(),
            "unrecognized notice severity fatal");
  // A severity outside the enum is written as an empty name, not refused; reading an unknown name,
  // as above, is an error.
  EXPECT_EQ(ToJSON(Notice{static_cast<NoticeSeverity>(9), "t"}), R"({"severity":"","text":"t"})");
  EXPECT_EQ(InspectTypeText(InspectType::kStats), "stats");
}

}  // namespace
}  // namespace vt::data
