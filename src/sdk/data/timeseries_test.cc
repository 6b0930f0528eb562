/*
 * Checks the long-to-wide and long-to-multi conversions, the fill rules, wide field sorting,
 * schema classification and frame type versions against exact cell values, field orders and error
 * texts. Frames are built in memory, a few rows each; one helper supplies a three-row frame with a
 * gap in one series, another stamps a frame with the long type marker that LongToMulti asks for.
 * Tests share no frames, which matters because LongToWide writes the result type into a meta
 * object that it shares with its input.
 */
#include "sdk/data/timeseries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt::data {
namespace {

using ::testing::ElementsAre;
using OptI = std::optional<int64_t>;
using OptS = std::optional<std::string>;

// Whole seconds since the Unix epoch: S(2) is 2,000,000,000 ns.
Time S(int64_t s) { return Time::FromUnixNanos(s * 1'000'000'000); }

// Works for plain time columns only. A nullable column boxes its cells as std::optional<Time>, and
// std::get<Time> would throw std::bad_variant_access.
std::vector<Time> Times(const Field& f) {
  std::vector<Time> out;
  for (size_t i = 0; i < f.Len(); ++i) out.push_back(std::get<Time>(f.At(i)));
  return out;
}

// {t: [1,1,2] s; host: ["a","b","a"]; v: [10,20,30]}
std::shared_ptr<Frame> HostFrame() {
  // Host b has no row at S(2); that one gap is what the fill tests look at. Times repeat but never
  // go back, as LongToWide requires.
  return NewFrame("q", NewField("t", std::nullopt, std::vector<Time>{S(1), S(1), S(2)}),
                  NewField("host", std::nullopt, std::vector<std::string>{"a", "b", "a"}),
                  NewField("v", std::nullopt, std::vector<int64_t>{10, 20, 30}));
}

TEST(LongToWideTest, WithoutFill) {
  auto long_frame = HostFrame();
  // Set so that the empty ref_id expected below proves the id is dropped, not merely absent from
  // the start.
  long_frame->ref_id = "A";
  auto wide = LongToWide(*long_frame, nullptr);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  const Frame& w = **wide;
  EXPECT_EQ(w.name, "q");
  EXPECT_EQ(w.ref_id, "");
  ASSERT_EQ(w.fields.size(), 3u);
  EXPECT_EQ(w.field(0).name, "t");
  EXPECT_FALSE(w.field(0).labels.has_value());
  EXPECT_THAT(Times(w.field(0)), ElementsAre(S(1), S(2)));
  EXPECT_EQ(w.field(1).labels->String(), "host=a");
  EXPECT_THAT(w.field(1).Typed<int64_t>().values(), ElementsAre(10, 30));
  EXPECT_EQ(w.field(2).labels->String(), "host=b");
  // With no fill, the gap of host b at S(2) keeps the int64 zero the cell was created with.
  EXPECT_THAT(w.field(2).Typed<int64_t>().values(), ElementsAre(20, 0));
  EXPECT_EQ(w.meta->type, kFrameTypeTimeSeriesWide);
  EXPECT_EQ(w.meta->type_version, (FrameTypeVersion{0, 1}));
  EXPECT_EQ(long_frame->meta, nullptr);  // a new meta for the result only
}

TEST(LongToWideTest, FillModes) {
  struct Case {
    const char* name;
    FillMissing fill;
    // Expected cell of host b at S(2); std::nullopt stands for a null cell.
    OptI want;
  } cases[] = {
      {"null", {FillMode::kNull, 0}, std::nullopt},
      {"value", {FillMode::kValue, 5}, OptI(5)},
      {"previous", {FillMode::kPrevious, 0}, OptI(20)},
  };
  for (const Case& c : cases) {
    auto wide = LongToWide(*HostFrame(), &c.fill);
    ASSERT_TRUE(wide.ok()) << c.name;
    const Field& b = (*wide)->field(2);
    // A fill value leaves no cell null, so the column stays plain int64. The other two modes may
    // have to store a null (kPrevious has nothing to copy before the first row), so the column
    // turns nullable and its cells must be read as OptI.
    if (c.fill.mode == FillMode::kValue) {
      ASSERT_EQ(b.Type(), FieldType::kInt64) << c.name;
      EXPECT_THAT(b.Typed<int64_t>().values(), ElementsAre(20, *c.want)) << c.name;
    } else {
      ASSERT_EQ(b.Type(), FieldType::kNullableInt64) << c.name;
      EXPECT_EQ(std::get<OptI>(b.At(0)), OptI(20)) << c.name;
      EXPECT_EQ(std::get<OptI>(b.At(1)), c.want) << c.name;
    }
  }
}

// Series b first appears at S(3), when the rows for S(1) and S(2) have already passed, so both
// earlier cells need the fill: 7, 7, 3. Series a has two rows at S(3), with 4 and then 5, and the
// last one read stays.
TEST(LongToWideTest, LateSeriesIsFilledBackwardsAndLaterValueWins) {
  auto f =
      NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1), S(2), S(3), S(3), S(3)}),
               NewField("k", std::nullopt, std::vector<OptS>{"a", "a", "b", "a", "a"}),
               NewField("v", std::nullopt, std::vector<double>{1, 2, 3, 4, 5}));
  FillMissing fill{FillMode::kValue, 7};
  auto wide = LongToWide(*f, &fill);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  EXPECT_THAT((*wide)->field(1).Typed<double>().values(), ElementsAre(1, 2, 5));
  EXPECT_THAT((*wide)->field(2).Typed<double>().values(), ElementsAre(7, 7, 3));
}

// One instant, four (up, host) pairs and two value fields give 1 + 4 * 2 = 9 output fields.
TEST(LongToWideTest, SharesMetaAndSortsByFactorValues) {
  auto f = NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1), S(1), S(1), S(1)}),
                    NewField("up", std::nullopt, std::vector<bool>{true, false, true, false}),
                    NewField("host", std::nullopt, std::vector<std::string>{"b", "b", "a", "a"}),
                    NewField("v", std::nullopt, std::vector<float>{1, 2, 3, 4}),
                    NewField("a", std::nullopt, std::vector<uint8_t>{1, 2, 3, 4}));
  f->meta = std::make_shared<FrameMeta>();
  f->meta->executed_query_string = "SELECT 1";
  auto wide = LongToWide(*f, nullptr);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  // Comparing shared_ptrs compares addresses: input and result hold the same meta object, so the
  // input ends up typed as wide too.
  EXPECT_EQ((*wide)->meta, f->meta);
  EXPECT_EQ(f->meta->type, kFrameTypeTimeSeriesWide);
  // The label text prints host before up, while the sort goes by up first. Sorting by the text
  // would put "host=a, up=true" second instead of third, so this order tells the two apart.
  std::vector<std::string> order;
  for (const auto& field : (*wide)->fields) {
    order.push_back(field->name + (field->labels ? "{" + field->labels->String() + "}" : ""));
  }
  // By value name, then by the factor values in factor order (up, host).
  EXPECT_THAT(order,
              ElementsAre("t", "a{host=a, up=false}", "a{host=b, up=false}", "a{host=a, up=true}",
                          "a{host=b, up=true}", "v{host=a, up=false}", "v{host=b, up=false}",
                          "v{host=a, up=true}", "v{host=b, up=true}"));
}

TEST(LongToWideTest, Errors) {
  // With no string or bool column the frame classifies as wide; a frame without fields, used next,
  // classifies as "not".
  auto wide_input = NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1)}),
                             NewField("v", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(
      LongToWide(*wide_input, nullptr).error().Message(),
      "can not convert to wide series, expected long format series input but got wide series");
  EXPECT_EQ(LongToWide(Frame(), nullptr).error().Message(),
            "can not convert to wide series, expected long format series input but got not series");

  // Zero rows are an error for LongToWide, whereas LongToMulti turns a marked frame without fields
  // into an empty result.
  auto empty = HostFrame();
  empty->Clear();
  EXPECT_EQ(LongToWide(*empty, nullptr).error().Message(),
            "can not convert to wide series, input fields have no rows");

  // One null among the times is enough to reject the whole frame; the row is not skipped.
  auto null_time = NewFrame(
      "", NewField("t", std::nullopt, std::vector<std::optional<Time>>{S(1), std::nullopt}),
      NewField("k", std::nullopt, std::vector<std::string>{"a", "a"}),
      NewField("v", std::nullopt, std::vector<double>{1, 2}));
  EXPECT_EQ(LongToWide(*null_time, nullptr).error().Message(),
            "unable to process the data to wide series because input has null time values, make "
            "sure all time values are not null");

  // The times become 1, 1, 0 seconds. The repeated 1 is allowed, as the unmodified frame converts;
  // the step from 1 back to 0 is what fails.
  auto unsorted = HostFrame();
  unsorted->field(0).Set(2, S(0));
  EXPECT_EQ(LongToWide(*unsorted, nullptr).error().Message(),
            "unable to process the data because it is not sorted in ascending order by time, "
            "please updated your query to sort the data by time if possible");

  // Factor names become label keys, so two factors named k collide even though one is a string and
  // the other a bool. The message lists each name with its value from the row.
  auto dup = NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1)}),
                      NewField("k", std::nullopt, std::vector<std::string>{"a"}),
                      NewField("k", std::nullopt, std::vector<bool>{true}),
                      NewField("v", std::nullopt, std::vector<double>{1}));
  EXPECT_EQ(LongToWide(*dup, nullptr).error().Message(),
            "duplicate key 'k' in lables: [[k a] [k true]]");

  // Lengths become 3, 3, 4; the message names field 0 and the first field that differs from it.
  auto ragged = HostFrame();
  ragged->field(2).Append(int64_t{1});
  EXPECT_EQ(LongToWide(*ragged, nullptr).error().Message(),
            "frame has different field lengths, field 0 is len 3 but field 2 is len 4");
}

TEST(GetMissingTest, ValueConversionAndRange) {
  // In kValue mode the result depends on the field's type and the fill value, so one zero element
  // and row 0 will do.
  auto cell = [](FieldType t, double v) {
    FillMissing fill{FillMode::kValue, v};
    Field f = NewFieldFromFieldType(t, 1);
    return GetMissing(&fill, f, 0);
  };
  // Truncation goes toward zero; rounding down would give -4.
  EXPECT_EQ(std::get<int8_t>(*cell(FieldType::kInt8, -3.9)), -3);
  // The range check applies after truncation: 255.5 exceeds the uint8 maximum of 255, yet becomes
  // 255 and fits.
  EXPECT_EQ(std::get<std::optional<uint8_t>>(*cell(FieldType::kNullableUint8, 255.5)), 255);
  // 2^63 is one past the int64 maximum, so a conversion by way of a signed integer would break
  // here.
  EXPECT_EQ(std::get<uint64_t>(*cell(FieldType::kUint64, 9223372036854775808.0)),
            uint64_t{1} << 63);
  EXPECT_EQ(std::get<float>(*cell(FieldType::kFloat32, 0.1)), 0.1f);
  // NaN and infinities are ordinary values of the floating types and pass through; float32 refuses
  // only finite values that are too large.
  EXPECT_TRUE(std::isnan(std::get<double>(*cell(FieldType::kFloat64, NAN))));
  EXPECT_TRUE(std::isinf(std::get<float>(*cell(FieldType::kFloat32, INFINITY))));

  // Values an integer (or float32) type cannot hold leave the cell as created.
  struct Bad {
    FieldType type;
    // 2^63 and 2^64 are the first doubles past int64 and uint64. The true maxima, 2^63 - 1 and
    // 2^64 - 1, have no exact double and round up to these, so a bound check must exclude them.
    // 1e39 lies beyond the float32 maximum of about 3.4e38.
    double value;
  } bad[] = {{FieldType::kInt8, 128},       {FieldType::kUint8, -1},
             {FieldType::kInt64, NAN},      {FieldType::kUint64, 18446744073709551616.0},
             {FieldType::kInt32, INFINITY}, {FieldType::kInt64, 9223372036854775808.0},
             {FieldType::kFloat32, 1e39}};
  for (const Bad& b : bad) {
    auto r = cell(b.type, b.value);
    EXPECT_FALSE(r.ok()) << ToString(b.type) << " " << b.value;
  }
  EXPECT_EQ(cell(FieldType::kInt8, 300).error().Message(),
            "fill value 300 is out of range for field type int8");
  EXPECT_EQ(cell(FieldType::kString, 1).error().Message(), "no numeric value");

  Field f = NewField("", std::nullopt, std::vector<OptI>{std::nullopt, 4});
  FillMissing prev{FillMode::kPrevious, 0};
  EXPECT_EQ(std::get<OptI>(*GetMissing(&prev, f, 1)), OptI(4));
  // Row -1 means there is no earlier row. The answer is the empty box, a different variant
  // alternative from the null std::optional<int64_t> stored at row 0.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*GetMissing(&prev, f, -1)));
  EXPECT_EQ(GetMissing(nullptr, f, 0).error().Message(), "fill missing is disabled");
}

// 1000 does not fit int8, whose maximum is 127. GetMissing reports that as an error, but
// LongToWide still succeeds and leaves both gaps, a at S(2) and b at S(1), at zero.
TEST(LongToWideTest, OutOfRangeFillLeavesCellsAsCreated) {
  auto f = NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1), S(2)}),
                    NewField("k", std::nullopt, std::vector<std::string>{"a", "b"}),
                    NewField("v", std::nullopt, std::vector<int8_t>{1, 2}));
  FillMissing fill{FillMode::kValue, 1000};
  auto wide = LongToWide(*f, &fill);
  ASSERT_TRUE(wide.ok());
  EXPECT_THAT((*wide)->field(1).Typed<int8_t>().values(), ElementsAre(1, 0));
  EXPECT_THAT((*wide)->field(2).Typed<int8_t>().values(), ElementsAre(0, 2));
}

// Columns without rows suffice, since the order depends only on field types, names and labels.
TEST(SortWideFrameFieldsTest, TimeFirstUnlabelledBeforeLabelled) {
  auto f = NewFrame("", NewField("b", Labels{{"x", "1"}}, std::vector<double>{}),
                    NewField("t", std::nullopt, std::vector<Time>{}),
                    NewField("b", std::nullopt, std::vector<double>{}),
                    NewField("a", Labels{{"x", "2"}}, std::vector<double>{}),
                    NewField("a", Labels{{"x", "10"}}, std::vector<double>{}));
  ASSERT_TRUE(SortWideFrameFields(*f, {}).ok());
  std::vector<std::string> order;
  for (const auto& field : f->fields) {
    order.push_back(field->name + (field->labels ? field->labels->String() : ""));
  }
  // With no keys given, labels compare as text, so "x=10" comes before "x=2".
  EXPECT_THAT(order, ElementsAre("t", "ax=10", "ax=2", "b", "bx=1"));
  // The string column host makes this frame long, which the sort refuses.
  auto not_wide = HostFrame();
  EXPECT_EQ(
      SortWideFrameFields(*not_wide, {}).Message(),
      "field sorting for a wide time series frame called on a series that is not a wide frame");
}

TEST(TimeSeriesSchemaTest, Classification) {
  auto f = NewFrame("", NewField("s", std::nullopt, std::vector<std::string>{}),
                    NewField("t", std::nullopt, std::vector<std::optional<Time>>{}),
                    NewField("t2", std::nullopt, std::vector<Time>{}),
                    NewField("b", std::nullopt, std::vector<std::optional<bool>>{}),
                    NewField("j", std::nullopt, std::vector<JsonRawMessage>{}));
  // Only the first time field becomes the time index. The second one, t2, falls through to the
  // values, as does the JSON field, while s counts as a factor although it precedes the time.
  TimeSeriesSchema s = f->TimeSeriesSchema();
  EXPECT_EQ(s.type, TimeSeriesType::kLong);
  EXPECT_EQ(s.time_index, 1);
  EXPECT_TRUE(s.time_is_nullable);
  EXPECT_THAT(s.value_indices, ElementsAre(2, 4));
  EXPECT_THAT(s.factor_indices, ElementsAre(0, 3));
  EXPECT_EQ(Frame().TimeSeriesSchema().type, TimeSeriesType::kNot);
  // A time and a factor without a value column are not a series, so the whole schema falls back to
  // its defaults.
  auto no_values = NewFrame("", NewField("t", std::nullopt, std::vector<Time>{}),
                            NewField("s", std::nullopt, std::vector<std::string>{}));
  EXPECT_EQ(no_values->TimeSeriesSchema().type, TimeSeriesType::kNot);
}

// Changes the given frame in place and replaces its meta. LongToMulti looks for this declared
// type; the column layout alone does not satisfy it. Version 0.1 equals kTimeSeriesTypeVersion,
// and the ref_id lets tests see it carried over.
std::shared_ptr<Frame> LongMarked(std::shared_ptr<Frame> f) {
  f->meta = std::make_shared<FrameMeta>();
  f->meta->type = FrameType(kFrameTypeTimeSeriesLong);
  f->meta->type_version = {0, 1};
  f->ref_id = "B";
  return f;
}

TEST(LongToMultiTest, OneFramePerSeries) {
  // Only host becomes a label here. LongToWide would take the bool column up as a factor as well
  // and split the series by it.
  auto f =
      LongMarked(NewFrame("", NewField("time", std::nullopt, std::vector<Time>{S(1), S(2), S(3)}),
                          NewField("host", std::nullopt, std::vector<std::string>{"a", "b", "a"}),
                          NewField("v", std::nullopt, std::vector<double>{1.0, 2.0, 3.0}),
                          NewField("up", std::nullopt, std::vector<bool>{true, false, true})));
  auto multi = LongToMulti(Frames{f});
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  ASSERT_EQ(multi->size(), 4u);  // v and up (bool is a value here), per host
  std::vector<std::string> names;
  for (const auto& fr : *multi) {
    EXPECT_EQ(fr->meta->type, kFrameTypeTimeSeriesMulti);
    EXPECT_EQ(fr->meta->type_version, (FrameTypeVersion{0, 1}));
    EXPECT_EQ(fr->ref_id, "B");
    ASSERT_EQ(fr->fields.size(), 2u);
    EXPECT_EQ(fr->field(0).name, "time");
    names.push_back(fr->field(1).name + "{" + fr->field(1).labels->String() + "}");
  }
  EXPECT_THAT(names, ElementsAre("up{host=a}", "up{host=b}", "v{host=a}", "v{host=b}"));
  // Index 2 is v{host=a}, built from rows 0 and 2.
  const Frame& va = *(*multi)[2];
  EXPECT_THAT(Times(va.field(0)), ElementsAre(S(1), S(3)));
  EXPECT_THAT(va.field(1).Typed<double>().values(), ElementsAre(1.0, 3.0));
  // v{host=b} has its single row and nothing at S(1) or S(3): each frame keeps its own times, so
  // there are no gaps to fill.
  EXPECT_THAT(Times((*multi)[3]->field(0)), ElementsAre(S(2)));
}

// Label values holding ", " or "=" can print alike as text (both rows
// below print "a=1, b=2, b=3") but are different series.
TEST(LongToMultiTest, SeriesWhoseLabelsPrintAlikeStayApart) {
  // Keying series by their printed labels would merge these two rows into one frame of two values;
  // the expected result is two frames of one value each.
  auto f = LongMarked(
      NewFrame("", NewField("time", std::nullopt, std::vector<Time>{S(1), S(2)}),
               NewField("a", std::nullopt, std::vector<std::string>{"1, b=2", "1"}),
               NewField("b", std::nullopt, std::vector<std::optional<std::string>>{"3", "2, b=3"}),
               NewField("v", std::nullopt, std::vector<double>{1.0, 2.0})));
  auto multi = LongToMulti(Frames{f});
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  ASSERT_EQ(multi->size(), 2u);
  for (const auto& fr : *multi) {
    ASSERT_EQ(fr->fields.size(), 2u);
    EXPECT_EQ(fr->field(1).Len(), 1u);
  }
  // Compares the label sets themselves, because their text is identical.
  EXPECT_NE(*(*multi)[0]->field(1).labels, *(*multi)[1]->field(1).labels);
}

TEST(LongToMultiTest, EmptyAndErrors) {
  // A marked frame without fields is valid input: one frame without fields comes back and keeps
  // the ref_id. An empty list of frames, by contrast, is an error.
  auto empty = LongMarked(std::make_shared<Frame>());
  auto r = LongToMulti(Frames{empty});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0]->fields.empty());
  EXPECT_EQ((*r)[0]->ref_id, "B");

  EXPECT_EQ(LongToMulti(nullptr).error().Message(), "frames may not be nil");
  EXPECT_EQ(LongToMulti(Frames{}).error().Message(), "missing frame, must be at least one frame");
  EXPECT_EQ(LongToMulti(Frames{nullptr}).error().Message(), "frame 0 must not be nil");
  EXPECT_EQ(LongToMulti(Frames{HostFrame()}).error().Message(),
            "frame 0 is missing long type indicator");
  // The second frame is unmarked and still accepted, as only presence counts after the first. The
  // reported index starts at the second frame, so the null at list position 2 is called 1.
  EXPECT_EQ(LongToMulti(Frames{LongMarked(HostFrame()), HostFrame(), nullptr}).error().Message(),
            "nil frame at 1 which is invalid");

  auto nil_field = LongMarked(HostFrame());
  nil_field->fields[1].reset();
  EXPECT_EQ(LongToMulti(Frames{nil_field}).error().Message(), "frame 0 has a nil field at 1");
  auto ragged = LongMarked(HostFrame());
  ragged->field(1).Append(std::string("x"));
  EXPECT_EQ(LongToMulti(Frames{ragged}).error().Message(),
            "frame 0 has mismatched field lengths: frame has different field lengths, field 0 is "
            "len 3 but field 1 is len 4");
  // The column holds no null, yet its nullable type alone disqualifies it as the time field.
  auto nullable_time =
      LongMarked(NewFrame("", NewField("t", std::nullopt, std::vector<std::optional<Time>>{S(1)}),
                          NewField("v", std::nullopt, std::vector<double>{1})));
  EXPECT_EQ(LongToMulti(Frames{nullable_time}).error().Message(),
            "frame 0 is missing a []time.Time field");
  auto no_value = LongMarked(NewFrame("", NewField("t", std::nullopt, std::vector<Time>{S(1)}),
                                      NewField("k", std::nullopt, std::vector<std::string>{"a"})));
  EXPECT_EQ(LongToMulti(Frames{no_value}).error().Message(),
            "frame is missing a numeric value field");

  // A different declared version only warns; the conversion goes ahead.
  auto old = LongMarked(HostFrame());
  // 0.0 differs from the expected 0.1.
  old->meta->type_version = {0, 0};
  EXPECT_TRUE(LongToMulti(Frames{old}).ok());
}

TEST(FrameTypeTest, PredicatesVersionsAndWarnings) {
  EXPECT_TRUE(FrameType("timeseries-many").IsTimeSeries());
  EXPECT_EQ(FrameType("numeric-long").Kind(), "numeric");
  // A log type satisfies IsLogs but has no kind, so Kind returns an empty string.
  EXPECT_TRUE(FrameType("log-lines").IsLogs());
  EXPECT_EQ(FrameType("log-lines").Kind(), "");
  EXPECT_FALSE(FrameType("").IsKnownType());
  EXPECT_FALSE(FrameType("table").IsKnownType());

  // The major number decides first: 0.1 is less than 1.0 although its minor number is higher.
  FrameTypeVersion v01{0, 1}, v10{1, 0};
  EXPECT_EQ(v01.String(), "0.1");
  EXPECT_TRUE(v01.Less(v10));
  EXPECT_TRUE(v10.Greater(v01));
  EXPECT_FALSE(v01.Less(v01));
  EXPECT_EQ(ToJSON(v01), "[0,1]");
  FrameTypeVersion read;
  ASSERT_TRUE(FromJSON("[2,3]", &read).ok());
  EXPECT_EQ(read, (FrameTypeVersion{2, 3}));
  // A version in JSON needs both numbers; a one-element array is refused.
  EXPECT_FALSE(FromJSON("[1]", &read).ok());

  VersionWarning w(v10, v01, FrameType("timeseries-long"));
  EXPECT_TRUE(w.DataNewer());
  EXPECT_EQ(w.Message(), "datatype timeseries-long version 1.0 is newer than library version 0.1");
  EXPECT_EQ(VersionWarning(FrameTypeVersion{0, 0}, v01, FrameType("x")).Message(),
            "datatype x version 0.0 is older than library version 0.1");
  // Equal versions leave nothing to call newer or older, so the constructor throws Panic.
  EXPECT_THROW(VersionWarning(v01, v01, FrameType("x")), Panic);
  EXPECT_EQ(TimeSeriesTypeText(TimeSeriesType::kWide), "wide");
}

}  // namespace
}  // namespace vt::data
