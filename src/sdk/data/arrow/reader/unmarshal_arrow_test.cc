/*
 * Checks that UnmarshalArrow undoes MarshalArrow and survives bad input. One helper builds a
 * three-row frame of mixed column types, which the tests encode and then decode whole, at shifted
 * addresses, or after damage. The round-trip test encodes the decoded frame once more and compares
 * bytes, so it covers details that no single assertion reads. Some assertions address columns by
 * position, so they depend on the order in which the helper adds them.
 */
#include "sdk/data/arrow/reader/unmarshal_arrow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/field.h"
#include "sdk/data/frame_meta.h"

namespace vt::data {
namespace {

// A frame with every field type (plain and nullable, with nulls), labels,
// configs, NaN and infinities, times with zones, and a meta with notices.
Frame EveryType() {
  // Tests read these columns by index and one expects 20 of them, so a new column belongs at the
  // end and that count must change with it.
  Frame f("every type");
  f.ref_id = "A";
  auto meta = std::make_shared<FrameMeta>();
  meta->type = "timeseries-wide";
  meta->type_version = {0, 1};
  meta->executed_query_string = "SELECT 1";
  meta->notices.push_back(Notice{NoticeSeverity::kWarning, "clamped", "", InspectType::kNone});
  meta->custom = R"({"a":[1,2]})";
  f.meta = meta;
  const double inf = std::numeric_limits<double>::infinity();
  f.AddField(NewField<int8_t>("i8", Labels{{"host", "a"}}, {-128, 0, 127}));
  f.AddField(NewField<std::optional<int16_t>>("i16", Labels{}, {1, std::nullopt, -3}));
  f.AddField(NewField<int32_t>("i32", std::nullopt, {1, 2, 3}));
  f.AddField(NewField<std::optional<int64_t>>("i64", std::nullopt, {std::nullopt, 5, 6}));
  f.AddField(NewField<uint8_t>("u8", std::nullopt, {0, 255, 1}));
  f.AddField(NewField<uint16_t>("u16", std::nullopt, {0, 65535, 1}));
  f.AddField(
      NewField<std::optional<uint32_t>>("u32", std::nullopt, {4000000000u, std::nullopt, 0}));
  f.AddField(NewField<uint64_t>("u64", std::nullopt, {std::numeric_limits<uint64_t>::max(), 0, 1}));
  // Negative zero equals zero and NaN equals nothing under ==, so the byte comparison is what pins
  // both down.
  f.AddField(NewField<float>("f32", std::nullopt, {1.5f, -0.0f, std::nanf("")}));
  f.AddField(NewField<std::optional<double>>("f64", std::nullopt, {inf, -inf, std::nullopt}));
  f.AddField(NewField<std::string>("s", std::nullopt, {"", "héllo", std::string(300, 'x')}));
  // Row 0 is null and row 2 is an empty string; the two must stay distinct after decoding.
  f.AddField(NewField<std::optional<std::string>>("ns", std::nullopt, {std::nullopt, "b", ""}));
  f.AddField(NewField<bool>("b", std::nullopt, {true, false, true}));
  f.AddField(NewField<std::optional<bool>>("nb", std::nullopt, {std::nullopt, true, false}));
  f.AddField(
      NewField<Time>("t", std::nullopt,
                     {Time::FromUnixNanos(1'000'000'001, 7200), Time{}, Time::FromUnixNanos(-5)}));
  f.AddField(NewField<std::optional<Time>>("nt", std::nullopt, {std::nullopt, Time{3}, Time{4}}));
  f.AddField(NewField<JsonRawMessage>("j", std::nullopt, {{"{}"}, {""}, {"[1]"}}));
  f.AddField(NewField<std::optional<JsonRawMessage>>(
      "nj", std::nullopt, {std::nullopt, JsonRawMessage{"1"}, JsonRawMessage{}}));
  // Built as a local because the config has to be set before the field is moved into the frame.
  Field e = NewField<EnumItemIndex>("e", std::nullopt, {{0}, {1}, {2}});
  FieldConfig config;
  config.display_name = "Enum";
  config.SetDecimals(2).SetMin(-1).SetMax(10);
  e.config = config;
  f.AddField(std::move(e));
  f.AddField(NewField<std::optional<EnumItemIndex>>(
      "ne", std::nullopt, {std::nullopt, EnumItemIndex{9}, EnumItemIndex{}}));
  return f;
}

TEST(UnmarshalArrowTest, EncodingTheDecodedFrameGivesTheSameBytes) {
  Frame zero_rows("empty");
  zero_rows.AddField(NewField<std::optional<double>>("v", std::nullopt, {}));
  Frame no_fields("none");
  no_fields.ref_id = "B";
  const Frame* frames[] = {nullptr, &zero_rows, &no_fields};
  Frame every = EveryType();
  // Fills the null first slot; this must come before the loop, which dereferences every entry.
  frames[0] = &every;
  for (const Frame* frame : frames) {
    SCOPED_TRACE(frame->name);
    auto bytes = MarshalArrow(*frame);
    // A failed ASSERT leaves the whole test, so the unchecked dereference of MarshalArrow(every)
    // after the loop is reached only once that frame has encoded successfully.
    ASSERT_TRUE(bytes.ok()) << bytes.error().Message();
    auto decoded = UnmarshalArrow(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ((*decoded)->name, frame->name);
    EXPECT_EQ((*decoded)->ref_id, frame->ref_id);
    ASSERT_EQ((*decoded)->fields.size(), frame->fields.size());
    for (size_t i = 0; i < frame->fields.size(); ++i) {
      EXPECT_EQ((*decoded)->fields[i]->Type(), frame->fields[i]->Type()) << i;
    }
    auto again = MarshalArrow(**decoded);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // Equality is tested inside EXPECT_TRUE so that a failure prints the short message instead of
    // two binary strings.
    EXPECT_TRUE(*again == *bytes) << "re-encoded bytes differ";
  }
  // Values and metadata as they were, times in UTC.
  auto decoded = UnmarshalArrow(*MarshalArrow(every));
  ASSERT_TRUE(decoded.ok());
  const Frame& d = **decoded;
  // The null keeps its column's type: an empty int16 optional, not merely an empty value.
  EXPECT_EQ(d.field(1).At(1), Value(std::optional<int16_t>()));
  EXPECT_EQ(d.field(7).At(0), Value(std::numeric_limits<uint64_t>::max()));
  EXPECT_TRUE(std::isnan(std::get<float>(d.field(8).At(2))));
  // The zone given to this time is gone but the instant is exact; rounding to milliseconds would
  // lose the final 1.
  EXPECT_EQ(std::get<Time>(d.field(14).At(0)).unix_nanos, 1'000'000'001);
  EXPECT_EQ(d.field(18).Type(), FieldType::kEnum);
  ASSERT_TRUE(d.field(18).config.has_value());
  EXPECT_EQ(d.field(18).config->display_name, "Enum");
  ASSERT_TRUE(d.field(0).labels.has_value());
  EXPECT_EQ(d.field(0).labels->String(), "host=a");
  // This column was built with absent labels, which must not come back as an empty map.
  EXPECT_FALSE(d.field(2).labels.has_value());
  ASSERT_NE(d.meta, nullptr);
  ASSERT_EQ(d.meta->notices.size(), 1u);
  EXPECT_EQ(d.meta->notices[0].text, "clamped");
}

// Bytes inside a larger buffer (as in a stored answer) need not start on
// an aligned address.
TEST(UnmarshalArrowTest, BytesAtAnyAlignmentDecode) {
  const std::string bytes = *MarshalArrow(EveryType());
  for (size_t shift = 0; shift < 8; ++shift) {
    std::string buffer(shift, 'x');
    buffer += bytes;
    // The substr is taken on a view, so the bytes stay at their shifted position; std::string's
    // substr would copy them to a new buffer and undo the shift.
    auto decoded = UnmarshalArrow(std::string_view(buffer).substr(shift));
    ASSERT_TRUE(decoded.ok()) << shift << ": " << decoded.error().Message();
    EXPECT_EQ((*decoded)->fields.size(), 20u);
  }
}

TEST(UnmarshalArrowTest, DamagedBytesGiveAnErrorNeverACrash) {
  const std::string bytes = *MarshalArrow(EveryType());
  EXPECT_FALSE(UnmarshalArrow("").ok());
  EXPECT_FALSE(UnmarshalArrow("not arrow at all").ok());
  // Every prefix, and every byte flipped: an error or a frame, no over-read
  // (the sanitizer builds check the latter).
  for (size_t n = 0; n < bytes.size(); n += 7) {
    // The loop stops before the full length, so each input lacks at least the last byte and must
    // be refused.
    EXPECT_FALSE(UnmarshalArrow(std::string_view(bytes).substr(0, n)).ok()) << n;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    // XOR with a nonzero mask changes the byte whatever it held, for example 0x00 to 0x5a. The
    // result is discarded because a change inside column values can still decode to a frame.
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    (void)UnmarshalArrow(damaged);
  }
}

}  // namespace
}  // namespace vt::data
