/*
 * Checks field types, vectors, fields, frames, labels and the predefined converters against exact
 * values and error texts. Programming errors, such as a value of the wrong kind or an index out of
 * range, are expected to throw Panic, while bad data comes back as an Error or a failed Result.
 * Several tests put one object through a chain of edits, so the indexes they expect depend on the
 * steps before. The frame tests share a fixture that is built anew for each test, so they may
 * change it freely.
 */
#include "sdk/data/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sdk/data/field_converter.h"

namespace vt::data {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using OptD = std::optional<double>;
using OptS = std::optional<std::string>;

Time Ms(int64_t ms) { return Time::FromUnixMillis(ms); }

TEST(FieldTypeTest, PropertiesAndTextForms) {
  EXPECT_EQ(ItemTypeString(FieldType::kNullableInt16), "*int16");
  EXPECT_EQ(ToString(FieldType::kNullableInt16), "[]*int16");
  EXPECT_EQ(NonNullableType(FieldType::kNullableInt16), FieldType::kInt16);
  EXPECT_EQ(NullableType(FieldType::kEnum), FieldType::kNullableEnum);
  EXPECT_TRUE(IsNullable(FieldType::kNullableTime));
  EXPECT_FALSE(IsNullable(FieldType::kTime));
  EXPECT_TRUE(IsNumeric(FieldType::kNullableFloat64));
  EXPECT_FALSE(IsNumeric(FieldType::kString));
  // A number outside the known types gives a text, not a panic. The item form ends in "type" and
  // the vector form, checked next, does not.
  EXPECT_EQ(ItemTypeString(static_cast<FieldType>(31)), "invalid/unsupported type");
  EXPECT_EQ(ToString(FieldType::kUnknown), "invalid/unsupported");
  EXPECT_THROW(NullableType(FieldType::kUnknown), Panic);
  try {
    NonNullableType(static_cast<FieldType>(99));
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported vector ptype: 99");
  }
}

TEST(FieldTypeTest, JsonReadAcceptsItemStringsAndAliases) {
  struct Case {
    const char* json;
    FieldType want;
  } cases[] = {
      {"\"double\"", FieldType::kFloat64},     {"\"int\"", FieldType::kInt64},
      {"\"boolean\"", FieldType::kBool},       {"\"time\"", FieldType::kTime},
      {"\"json\"", FieldType::kJSON},          {"\"*time.Time\"", FieldType::kNullableTime},
      {"\"*enum\"", FieldType::kNullableEnum}, {"\"float\"", FieldType::kFloat64}};
  for (const auto& c : cases) {
    FieldType t{};
    ASSERT_TRUE(FromJSON(c.json, &t).ok()) << c.json;
    EXPECT_EQ(t, c.want) << c.json;
  }
  FieldType t{};
  EXPECT_EQ(FromJSON("\"decimal\"", &t).Message(), "unknown field type: decimal");
  // A failed lookup still returns a usable type, kNullableString, so callers have to test the bool
  // to notice the failure.
  EXPECT_EQ(FieldTypeFromItemTypeString("nope"), std::make_pair(FieldType::kNullableString, false));
  EXPECT_EQ(ToJSON(FieldType::kNullableJSON), "\"*json.RawMessage\"");
}

TEST(VectorTest, PlainAndNullableOperations) {
  Field f = NewField("v", std::nullopt, std::vector<OptS>{"a", std::nullopt});
  // For a null row ConcreteAt gives the zero value and false, which tells a null apart from a
  // stored empty string.
  auto [zero, ok] = f.ConcreteAt(1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::get<std::string>(zero), "");
  EXPECT_TRUE(f.NilAt(1));

  f.Insert(2, OptS("c"));  // at the length: appends
  EXPECT_THROW(f.Insert(4, OptS("x")), Panic);
  // The rejected insert changed nothing, so the column is now null, a, null, c.
  f.Insert(0, OptS());
  EXPECT_EQ(f.Len(), 4u);
  EXPECT_TRUE(f.NilAt(0));
  EXPECT_EQ(std::get<OptS>(f.At(3)), OptS("c"));
  f.SetConcrete(0, std::string("z"));
  EXPECT_EQ(std::get<OptS>(f.CopyAt(0)), OptS("z"));
  // Row 0 was set to z, so this leaves z, null, c, and the null has moved up to row 1.
  f.Delete(1);
  EXPECT_EQ(std::get<OptS>(f.At(1)), std::nullopt);
  f.PointerAt(1).Set(OptS("p"));
  EXPECT_EQ(std::get<OptS>(f.At(1)), OptS("p"));
  // Extending adds null rows in a nullable column: the length goes from 3 to 5 and row 4 is null.
  f.Extend(2);
  EXPECT_TRUE(f.NilAt(4));
  EXPECT_THROW(f.Extend(-1), Panic);
  EXPECT_THROW(f.At(6), Panic);
  // Wrong kinds are programming errors.
  EXPECT_THROW(f.Append(std::string("bare")), Panic);
  // SetConcrete takes the bare element type, but it still has to be the column's own: a number
  // does not fit a string column.
  EXPECT_THROW(f.SetConcrete(0, int64_t{1}), Panic);

  Field p = NewField("p", std::nullopt, std::vector<double>{1.5});
  // A plain column refuses an optional even when it holds a value; the kinds have to match exactly
  // in both directions.
  EXPECT_THROW(p.Append(OptD(1.0)), Panic);
  p.Append(2.5);
  p.Grow(100);
  // Grow counts from the current length, so 2 rows plus 100 give room for at least 102.
  EXPECT_GE(p.Capacity(), 102u);
  EXPECT_EQ(p.Len(), 2u);
  p.vector()->Clear();
  EXPECT_EQ(p.Len(), 0u);
  // Clear drops the rows but keeps the storage for reuse.
  EXPECT_GE(p.Capacity(), 102u);
  // A default-made Field still answers Len and Type.
  EXPECT_EQ(Field().Len(), 0u);
  EXPECT_EQ(Field().Type(), FieldType::kUnknown);
}

TEST(VectorTest, TypedAccessAndStorageLayout) {
  Field b = NewFieldFromFieldType(FieldType::kNullableBool, 2);
  auto& bv = b.Typed<std::optional<bool>>();
  bv.Append(true);
  bv.AppendNull();
  // Values and validity are kept in two parallel arrays. The first two rows come from the initial
  // length of 2, and a null row holds the zero value in values(), so only valid() tells null from
  // false.
  EXPECT_THAT(bv.valid(), ElementsAre(0, 0, 1, 0));
  EXPECT_THAT(bv.values(), ElementsAre(0, 0, 1, 0));
  EXPECT_EQ(std::get<std::optional<bool>>(b.At(2)), std::optional<bool>(true));
  // Typed has to name the exact stored type, including the optional.
  EXPECT_THROW(b.Typed<bool>(), Panic);

  Field i = NewField("i", std::nullopt, std::vector<int64_t>{1, 2, 3});
  auto& iv = i.Typed<int64_t>();
  // Typed returns a reference to the field's own vector, so the appended row is also visible
  // through the field.
  iv.Append(4);
  EXPECT_EQ(iv.values().data()[3], 4);
  EXPECT_EQ(std::get<int64_t>(i.At(3)), 4);

  Field e = NewFieldFromFieldType(FieldType::kEnum, 1);
  EXPECT_EQ(std::get<EnumItemIndex>(e.At(0)).value, 0);
  Field j = NewFieldFromFieldType(FieldType::kNullableJSON, 1);
  j.Set(0, std::optional<JsonRawMessage>(JsonRawMessage{"{}"}));
  EXPECT_EQ(std::get<std::optional<JsonRawMessage>>(j.At(0))->bytes, "{}");
  EXPECT_THROW(NewFieldFromFieldType(FieldType::kUnknown, 1), Panic);
  // An empty Value has no type, while a Value holding a null optional still carries the type of
  // that optional.
  EXPECT_EQ(FieldTypeFor(Value()), FieldType::kUnknown);
  EXPECT_EQ(FieldTypeFor(Value(std::optional<Time>())), FieldType::kNullableTime);
  static_assert(ValidFieldType<std::optional<EnumItemIndex>>);
  static_assert(!ValidFieldType<char>);
}

TEST(FieldTest, FloatAtByType) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Field field;
    double want;
  };
  // A null bool counts as 0, but a null number or string becomes NaN. Times are given in
  // milliseconds cut toward zero: 1500000 ns gives 1 and -1500000 ns gives -1, where rounding down
  // would give -2. UINT64_MAX has no exact double and becomes 2^64.
  Case cases[] = {
      {NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt}), 0},
      {NewField("", std::nullopt, std::vector<std::optional<int32_t>>{std::nullopt}), nan},
      {NewField("", std::nullopt, std::vector<std::string>{"1e3"}), 1000},
      {NewField("", std::nullopt, std::vector<Time>{Time::FromUnixNanos(1'500'000)}), 1},
      {NewField("", std::nullopt, std::vector<Time>{Time::FromUnixNanos(-1'500'000)}), -1},
      {NewField("", std::nullopt, std::vector<uint64_t>{UINT64_MAX}), 18446744073709551615.0},
      {NewField("", std::nullopt, std::vector<bool>{true}), 1},
      {NewField("", std::nullopt, std::vector<OptS>{std::nullopt}), nan},
  };
  for (const auto& c : cases) {
    auto r = c.field.FloatAt(0);
    ASSERT_TRUE(r.ok()) << ToString(c.field.Type());
    // NaN is not equal to itself, so it needs its own check.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(*r)) << ToString(c.field.Type());
    } else {
      EXPECT_EQ(*r, c.want) << ToString(c.field.Type());
    }
  }
  Field bad = NewField("", std::nullopt, std::vector<std::string>{"abc"});
  EXPECT_EQ(bad.FloatAt(0).error().Message(), "invalid number \"abc\"");
  Field js = NewFieldFromFieldType(FieldType::kJSON, 1);
  EXPECT_EQ(js.FloatAt(0).error().Message(), "unsupported field type []json.RawMessage");
  // The one row here is null, yet the result is an error and not a null: the type decides before
  // the value does.
  Field en = NewFieldFromFieldType(FieldType::kNullableEnum, 1);
  EXPECT_EQ(en.NullableFloatAt(0).error().Message(), "unsupported field type []*enum");

  Field nb = NewField("", std::nullopt, std::vector<std::optional<bool>>{std::nullopt, false});
  // NullableFloatAt keeps null apart from false, which FloatAt would both give as 0.
  EXPECT_EQ(*nb.NullableFloatAt(0), std::nullopt);
  EXPECT_EQ(*nb.NullableFloatAt(1), OptD(0));
}

class FrameTest : public ::testing::Test {
 protected:
  // The null in v and the distinct strings in s let the tests below tell which row ended up where.
  std::shared_ptr<Frame> frame_ =
      NewFrame("f", NewField("time", std::nullopt, std::vector<Time>{Ms(1), Ms(2)}),
               NewField("v", Labels{{"host", "a"}}, std::vector<OptD>{1.0, std::nullopt}),
               NewField("s", std::nullopt, std::vector<std::string>{"x", "y"}));
};

TEST_F(FrameTest, RowOperations) {
  frame_->AppendRow(Ms(3), OptD(3.0), std::string("z"));
  frame_->InsertRow(0, Ms(0), OptD(), std::string("w"));
  // The times are now 0, 1, 2, 3 and v is null, 1, null, 3. In the calls below the field index
  // comes before the row index.
  EXPECT_EQ(frame_->Rows(), 4u);
  EXPECT_TRUE(frame_->NilAt(1, 0));
  frame_->SetRow(0, Ms(-1), OptD(-1.0), std::string("w2"));
  EXPECT_EQ(*frame_->FloatAt(1, 0), -1.0);
  // Removes the row with time 1, so the rows left have times -1, 2, 3 and row 2 is the appended
  // one.
  frame_->DeleteRow(1);
  std::vector<Value> row = frame_->RowCopy(2);
  EXPECT_EQ(std::get<Time>(row[0]), Ms(3));
  EXPECT_EQ(std::get<OptD>(row[1]), OptD(3.0));
  // One value for three fields is refused before any column grows; otherwise the RowLen check
  // below would report unequal lengths.
  EXPECT_THROW(frame_->AppendRow(Ms(1)), Panic);
  frame_->Extend(2);
  EXPECT_EQ(*frame_->RowLen(), 5u);
  frame_->SetRowCapacity(10);
  // SetRowCapacity adds to the current length: 5 rows plus 10.
  EXPECT_GE(frame_->field(2).Capacity(), 15u);
  frame_->Clear();
  EXPECT_EQ(*frame_->RowLen(), 0u);
}

TEST_F(FrameTest, RowLenErrors) {
  // A frame without fields has length 0 and is not an error.
  EXPECT_EQ(*Frame().RowLen(), 0u);
  EXPECT_EQ(Frame().Rows(), 0u);
  // Appending to one field directly bypasses the row methods and leaves the columns uneven.
  frame_->field(2).Append(std::string("extra"));
  EXPECT_EQ(frame_->RowLen().error().Message(),
            "frame has different field lengths, field 0 is len 2 but field 2 is len 3");
  // Field 2 is still too long, but the empty slot at index 1 is the problem reported.
  frame_->fields[1].reset();
  EXPECT_EQ(frame_->RowLen().error().Message(), "frame's field at index 1 is nil");
}

TEST_F(FrameTest, EmptyCopyAndFilter) {
  // Config and meta are set here so that their absence below shows EmptyCopy leaves them out,
  // while name, refId, types and labels carry over.
  frame_->field(1).SetConfig(FieldConfig().SetDecimals(2));
  frame_->SetMeta(std::make_shared<FrameMeta>()).SetRefID("A");
  auto copy = frame_->EmptyCopy();
  EXPECT_EQ(copy->name, "f");
  EXPECT_EQ(copy->ref_id, "A");
  EXPECT_EQ(copy->meta, nullptr);
  EXPECT_EQ(copy->field(1).Type(), FieldType::kNullableFloat64);
  EXPECT_FALSE(copy->field(1).config.has_value());
  ASSERT_TRUE(copy->field(0).labels.has_value());  // label-less gets an empty map
  EXPECT_TRUE(copy->field(0).labels->empty());
  EXPECT_EQ(copy->field(1).labels->String(), "host=a");

  // Only row 1 holds "y". It becomes row 0 of the result, together with its null in v.
  auto filtered = frame_->FilterRowsByField(
      2, [](const Value& v) -> Result<bool> { return std::get<std::string>(v) == "y"; });
  ASSERT_TRUE(filtered.ok());
  EXPECT_EQ((*filtered)->Rows(), 1u);
  EXPECT_TRUE((*filtered)->NilAt(1, 0));
  // An error from the predicate ends the filtering and is passed on unchanged.
  auto failed =
      frame_->FilterRowsByField(2, [](const Value&) -> Result<bool> { return Error::New("boom"); });
  EXPECT_EQ(failed.error().Message(), "boom");
}

TEST_F(FrameTest, LookupsNamesAndMeta) {
  // Indexes come back in field order, not in the order in which the types were asked for.
  EXPECT_THAT(frame_->TypeIndices({FieldType::kString, FieldType::kTime}), ElementsAre(0, 2));
  EXPECT_EQ(frame_->FieldByName("s").second, 2);
  // Lookup is case-sensitive, and a miss is reported as index -1.
  EXPECT_EQ(frame_->FieldByName("S").second, -1);
  EXPECT_EQ(frame_->SetFieldNames({"a"}).Message(),
            "can not set field names, number of names 1 does not match frame field length 3");
  ASSERT_TRUE(frame_->SetFieldNames({"a", "b", "c"}).ok());
  EXPECT_EQ(frame_->field(2).name, "c");

  // The fixture sets no meta, so type and version fall back to empty and 0.0.
  auto [type, version] = frame_->TypeInfo();
  EXPECT_TRUE(type.empty());
  EXPECT_EQ(version, FrameTypeVersion{});
  // AppendNotices has to provide a meta object itself, since the fixture has none.
  frame_->AppendNotices({Notice{NoticeSeverity::kWarning, "careful"}});
  ASSERT_NE(frame_->meta, nullptr);
  EXPECT_EQ(frame_->meta->notices.size(), 1u);

  Field other = NewField("v", std::nullopt, std::vector<double>{7, 8});
  // Plain float64 values may be appended to a nullable float64 column and arrive as set rows: 7 in
  // row 2 and 8 in row 3.
  frame_->field(1).AppendAll(other);
  EXPECT_EQ(std::get<OptD>(frame_->At(1, 3)), OptD(8));
  // Clone copies the column storage, so writing 42 to the clone leaves the source at 1.
  auto clone = frame_->Clone();
  clone->field(1).Set(0, OptD(42.0));
  EXPECT_EQ(std::get<OptD>(frame_->At(1, 0)), OptD(1.0));
}

TEST(LabelsTest, TextFingerprintAndComparisons) {
  Labels l{{"b", "2"}, {"a", "1"}};
  // The text is sorted by name, although b was given first.
  EXPECT_EQ(l.String(), "a=1, b=2");
  EXPECT_EQ(Labels().String(), "");
  // With no labels nothing is hashed, and the result is the FNV offset basis itself.
  EXPECT_EQ(Labels().Fingerprint().value, 0xcbf29ce484222325ULL);
  EXPECT_EQ(Labels().Fingerprint().String(), "cbf29ce484222325");
  // {"a":"b"}: FNV-1 over 61 ff 62 ff.
  uint64_t h = 0xcbf29ce484222325ULL;
  // FNV-1 multiplies before the xor. The 0xff after each name and value marks where it ends, so
  // a:bc and ab:c hash different bytes; 0xff never occurs in valid UTF-8.
  for (unsigned char c : {0x61, 0xff, 0x62, 0xff}) h = (h * 0x100000001b3ULL) ^ c;
  EXPECT_EQ((Labels{{"a", "b"}}).Fingerprint().value, h);
  Labels x;
  x.Set("b", "2");
  x.Set("a", "1");
  EXPECT_EQ(x.Fingerprint(), l.Fingerprint());
  // The text is padded with zeros to 16 hex digits.
  EXPECT_EQ(Fingerprint{0x1f}.String(), "000000000000001f");

  EXPECT_TRUE(l.Equals(x));
  EXPECT_TRUE(l.Contains(Labels{{"a", "1"}}));
  EXPECT_FALSE(l.Contains(Labels{{"a", "2"}}));
  // Contains works one way: the larger set contains the smaller one, not the reverse.
  EXPECT_FALSE((Labels{{"a", "1"}}).Contains(l));
  // A null pointer compares equal to an empty label set. The temporary lives until the end of the
  // full expression, so its address holds for the call.
  EXPECT_TRUE(LabelsEqual(nullptr, &(const Labels&)Labels()));
  // Keys come out sorted. The quote is escaped, while <, > and & stay as they are.
  EXPECT_EQ(ToJSON(Labels{{"z", "<&>"}, {"a", "q\""}}), R"({"a":"q\"","z":"<&>"})");
  EXPECT_EQ(ToJSON(Labels()), "{}");
}

TEST(FieldConverterTest, Predefined) {
  const auto& any = AsStringFieldConverter();
  EXPECT_EQ(any.output_field_type, FieldType::kNullableString);
  // An empty Value becomes a null string, not an empty one.
  EXPECT_EQ(std::get<OptS>(*any.converter(Value())), std::nullopt);
  EXPECT_EQ(std::get<OptS>(*any.converter(Value(int64_t{5}))), OptS("5"));
  EXPECT_EQ(std::get<OptS>(*any.converter(Value(2.5))), OptS("2.5"));
  EXPECT_EQ(std::get<OptS>(*any.converter(Value(std::string("s")))), OptS("s"));
  // The fraction is printed without trailing zeros, .5 and not .500000000.
  EXPECT_EQ(std::get<OptS>(*any.converter(Value(Time::FromUnixNanos(1'500'000'000)))),
            OptS("1970-01-01 00:00:01.5 +0000 UTC"));

  const auto& bytes = ByteSliceToNullableStringConverter();
  EXPECT_EQ(std::get<OptS>(*bytes.converter(Value(std::string("ab")))), OptS("ab"));
  // Plain and optional strings are both accepted, and a null stays null. Another kind gives an
  // error naming its type and value.
  EXPECT_EQ(std::get<OptS>(*bytes.converter(Value(std::optional<std::string>()))), std::nullopt);
  EXPECT_EQ(bytes.converter(Value(int64_t{7})).error().Message(),
            "expected string input but got type int64 for value \"7\"");
}

}  // namespace
}  // namespace vt::data
