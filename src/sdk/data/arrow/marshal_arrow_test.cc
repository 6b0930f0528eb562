/*
 * Encodes small and large frames with MarshalArrow, parses the bytes back and compares metadata,
 * types and raw buffers with the expected values. Encode and Parse produce a view into the encoded
 * string, and ValueAt reads single values from it. Buffers are addressed by a running index over
 * all columns: a fixed-width or bool column takes two (validity, data), a string or raw JSON
 * column three (validity, offsets, data). The test of recycled buffers also works on the shared
 * pool of output buffers, so it clears that pool before each encoding it compares.
 */
#include "sdk/data/arrow/marshal_arrow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "sdk/data/arrow/output_buffers.h"
#include "sdk/data/arrow/reader/ipc_file.h"

namespace vt::data {
namespace {

using KV = std::vector<std::pair<std::string, std::string>>;

// Reports a failure with EXPECT, because gtest's ASSERT macros need a function that returns void.
// A failed parse yields a default view.
IpcFileView Parse(const std::string& bytes) {
  auto view = ParseIpcFile(bytes);
  EXPECT_TRUE(view.ok()) << view.error().Message();
  return view.ok() ? *view : IpcFileView{};
}

// The view points into `*keep`, so the string must live as long as the view. Encoding into the
// same string again makes earlier views invalid.
IpcFileView Encode(const Frame& frame, std::string* keep) {
  auto bytes = MarshalArrow(frame);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  *keep = *bytes;
  return Parse(*keep);
}

// `i` counts values of type T, not bytes, and T must match the column's stored type. Neither index
// is checked against the buffer's size.
template <class T>
T ValueAt(const IpcFileView& v, size_t buffer, size_t i) {
  T out;
  std::memcpy(&out, v.Buffer(buffer).data() + i * sizeof(T), sizeof(T));
  return out;
}

TEST(MarshalArrowTest, SchemaMetadataHoldsNameRefIdAndMetaOnlyWhenPresent) {
  Frame frame("A");
  frame.ref_id = "Q";
  std::string bytes;
  IpcFileView v = Encode(frame, &bytes);
  EXPECT_EQ(KeyValues(v.schema->custom_metadata()), (KV{{"name", "A"}, {"refId", "Q"}}));
  // The footer repeats the schema.
  EXPECT_EQ(KeyValues(v.footer->schema()->custom_metadata()),
            KeyValues(v.schema->custom_metadata()));

  // Same frame, now with metadata: the new key must come before "name", not after the existing
  // keys.
  auto meta = std::make_shared<FrameMeta>();
  meta->type = "timeseries-wide";
  meta->type_version = {0, 1};
  frame.meta = meta;
  v = Encode(frame, &bytes);
  EXPECT_EQ(KeyValues(v.schema->custom_metadata()),
            (KV{{"meta", R"({"type":"timeseries-wide","typeVersion":[0,1]})"},
                {"name", "A"},
                {"refId", "Q"}}));

  // A default FrameMeta is still present, so "meta" appears with its version pair 0,0. Clearing
  // the name and refId leaves their keys in place with empty values.
  frame.meta = std::make_shared<FrameMeta>();
  frame.name.clear();
  frame.ref_id.clear();
  v = Encode(frame, &bytes);
  EXPECT_EQ(KeyValues(v.schema->custom_metadata()),
            (KV{{"meta", R"({"typeVersion":[0,0]})"}, {"name", ""}, {"refId", ""}}));
}

// Each of the 15 element types is added as a plain and a nullable field of three rows, 30 fields
// in all, and checked against one table row per pair.
TEST(MarshalArrowTest, EveryFieldTypeMapsToItsArrowTypeNullabilityAndScriptType) {
  struct Case {
    FieldType type;
    arrowfb::Type arrow;
    int bit_width;  // Int: width; FloatingPoint: 32/64
    bool is_signed;
    const char* tstype;
  };
  const Case kCases[] = {
      {FieldType::kInt8, arrowfb::Type_Int, 8, true, "number"},
      {FieldType::kInt16, arrowfb::Type_Int, 16, true, "number"},
      {FieldType::kInt32, arrowfb::Type_Int, 32, true, "number"},
      {FieldType::kInt64, arrowfb::Type_Int, 64, true, "number"},
      {FieldType::kUint8, arrowfb::Type_Int, 8, false, "number"},
      {FieldType::kUint16, arrowfb::Type_Int, 16, false, "number"},
      {FieldType::kUint32, arrowfb::Type_Int, 32, false, "number"},
      {FieldType::kUint64, arrowfb::Type_Int, 64, false, "number"},
      {FieldType::kFloat32, arrowfb::Type_FloatingPoint, 32, false, "number"},
      {FieldType::kFloat64, arrowfb::Type_FloatingPoint, 64, false, "number"},
      {FieldType::kString, arrowfb::Type_Utf8, 0, false, "string"},
      {FieldType::kBool, arrowfb::Type_Bool, 0, false, "boolean"},
      {FieldType::kTime, arrowfb::Type_Timestamp, 0, false, "time"},
      {FieldType::kJSON, arrowfb::Type_Binary, 0, false, "other"},
      {FieldType::kEnum, arrowfb::Type_Int, 16, false, "enum"},
  };
  Frame frame("types");
  for (const Case& c : kCases) {
    // Plain first, nullable second: the checks below depend on this order. Field 21, for example,
    // is case 21 / 2 = 10, kString, and its odd index marks it as nullable.
    for (FieldType t : {c.type, NullableType(c.type)}) {
      Field f = NewFieldFromFieldType(t, 3);
      // NewFieldFromFieldType leaves the three values at their defaults, so a nullable field
      // starts out all null.
      f.name = std::string(ItemTypeString(t));
      frame.AddField(std::move(f));
    }
  }
  std::string bytes;
  IpcFileView v = Encode(frame, &bytes);
  ASSERT_EQ(v.schema->fields()->size(), 30u);
  for (size_t i = 0; i < 30; ++i) {
    const Case& c = kCases[i / 2];
    const arrowfb::Field* f = v.schema->fields()->Get(static_cast<unsigned>(i));
    SCOPED_TRACE(f->name()->str());
    // Also pins the numbering of FieldType: the enumerators run from 1 in the order of the cases,
    // each plain type directly followed by its nullable form.
    EXPECT_EQ(f->name()->str(), ItemTypeString(static_cast<FieldType>(i + 1)));
    EXPECT_EQ(f->nullable(), i % 2 == 1);
    // ASSERT, because the type_as_ accessors below return null when the union holds another type.
    ASSERT_EQ(f->type_type(), c.arrow);
    if (c.arrow == arrowfb::Type_Int) {
      EXPECT_EQ(f->type_as_Int()->bit_width(), c.bit_width);
      EXPECT_EQ(f->type_as_Int()->is_signed(), c.is_signed);
    } else if (c.arrow == arrowfb::Type_FloatingPoint) {
      EXPECT_EQ(f->type_as_FloatingPoint()->precision(),
                c.bit_width == 32 ? arrowfb::Precision_SINGLE : arrowfb::Precision_DOUBLE);
    } else if (c.arrow == arrowfb::Type_Timestamp) {
      EXPECT_EQ(f->type_as_Timestamp()->unit(), arrowfb::TimeUnit_NANOSECOND);
      EXPECT_EQ(f->type_as_Timestamp()->timezone(), nullptr);
    }
    // The whole list is compared, so a "config" or "labels" key on a field that has neither would
    // fail too.
    EXPECT_EQ(KeyValues(f->custom_metadata()), (KV{{"tstype", c.tstype}}));
    // Nullable fields of zero/null values: three nulls; plain: none.
    EXPECT_EQ(v.batch->nodes()->Get(static_cast<unsigned>(i))->null_count(), i % 2 == 1 ? 3 : 0);
  }
}

TEST(MarshalArrowTest, FieldMetadataOrdersConfigLabelsTstypeAndTellsEmptyLabelsFromNone) {
  // Three states of labels: an empty map here, a filled one in "b" and none at all in "c". The
  // empty map must still write "{}".
  Field with_empty = NewField<int64_t>("a", Labels{}, {1});
  FieldConfig cfg;
  cfg.unit = "<ms>";
  // The labels are given as z, a and expected as a, z, so sorting by key is tested as well.
  Field with_all = NewField<int64_t>("b", Labels{{"z", "1"}, {"a", "2"}}, {2});
  with_all.SetConfig(cfg);
  Field without = NewField<int64_t>("c", std::nullopt, {3});
  auto frame = NewFrame("f", std::move(with_empty), std::move(with_all), std::move(without));
  std::string bytes;
  IpcFileView v = Encode(*frame, &bytes);
  EXPECT_EQ(KeyValues(v.schema->fields()->Get(0)->custom_metadata()),
            (KV{{"labels", "{}"}, {"tstype", "number"}}));
  EXPECT_EQ(KeyValues(v.schema->fields()->Get(1)->custom_metadata()),
            (KV{{"config", R"({"unit":"\u003cms\u003e"})"},
                {"labels", R"({"a":"2","z":"1"})"},
                {"tstype", "number"}}));
  EXPECT_EQ(KeyValues(v.schema->fields()->Get(2)->custom_metadata()), (KV{{"tstype", "number"}}));
}

TEST(MarshalArrowTest, NullsAreClearedValidityBitsOverZeroSlots) {
  // The null comes last in one column and first in the other, so a bitmap with its bits in the
  // wrong order cannot pass.
  auto frame =
      NewFrame("f", NewField<std::optional<double>>("v", std::nullopt, {1.5, std::nullopt}),
               NewField<std::optional<std::string>>("s", std::nullopt, {std::nullopt, "xy"}));
  std::string bytes;
  IpcFileView v = Encode(*frame, &bytes);
  ASSERT_NE(v.batch, nullptr);
  EXPECT_EQ(v.batch->length(), 2);
  EXPECT_EQ(v.batch->nodes()->Get(0)->null_count(), 1);
  // Buffers: v validity, v data, s validity, s offsets, s data.
  ASSERT_EQ(v.batch->buffers()->size(), 5u);
  // Bit 0 stands for row 0. Valid then null gives binary 01, which is 1; the string column's null
  // then valid gives binary 10, which is 2.
  EXPECT_EQ(v.Buffer(0), std::string("\x01", 1));
  EXPECT_EQ(ValueAt<double>(v, 1, 0), 1.5);
  EXPECT_EQ(ValueAt<double>(v, 1, 1), 0.0);
  EXPECT_EQ(v.Buffer(2), std::string("\x02", 1));
  // Offsets 0, 0, 2: the null row starts and ends at the same place, and "xy" takes bytes 0 to 2.
  EXPECT_EQ(ValueAt<int32_t>(v, 3, 0), 0);
  EXPECT_EQ(ValueAt<int32_t>(v, 3, 1), 0);
  EXPECT_EQ(ValueAt<int32_t>(v, 3, 2), 2);
  EXPECT_EQ(v.Buffer(4), "xy");
}

TEST(MarshalArrowTest, ValuesKeepTheirBitsTimesDropTheirZoneRawJsonIsBytes) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  // The instants carry different zone offsets, one ahead and one behind, and one lies before the
  // epoch. Only their nanosecond counts may reach the output.
  auto frame =
      NewFrame("f", NewField<double>("f", std::nullopt, {kNaN, kInf, -kInf}),
               NewField<Time>("t", std::nullopt,
                              {Time::FromUnixNanos(1'000'000'001, 3600),
                               Time::FromUnixNanos(-1, -7200), Time::FromUnixNanos(0)}),
               NewField<JsonRawMessage>(
                   "j", std::nullopt,
                   {JsonRawMessage{R"({"a":1})"}, JsonRawMessage{}, JsonRawMessage{"[]"}}),
               NewField<bool>("b", std::nullopt, {true, false, true}),
               NewField<EnumItemIndex>("e", std::nullopt,
                                       {EnumItemIndex{7}, EnumItemIndex{0}, EnumItemIndex{65535}}));
  std::string bytes;
  IpcFileView v = Encode(*frame, &bytes);
  // f: 0 validity, 1 data; t: 2, 3; j: 4, 5 offsets, 6 data; b: 7, 8; e: 9, 10.
  EXPECT_TRUE(std::isnan(ValueAt<double>(v, 1, 0)));
  EXPECT_EQ(ValueAt<double>(v, 1, 1), kInf);
  EXPECT_EQ(ValueAt<double>(v, 1, 2), -kInf);
  EXPECT_EQ(v.Buffer(0).size(), 0u);  // no nulls, no bitmap
  EXPECT_EQ(ValueAt<int64_t>(v, 3, 0), 1'000'000'001);
  EXPECT_EQ(ValueAt<int64_t>(v, 3, 1), -1);
  EXPECT_EQ(ValueAt<int64_t>(v, 3, 2), 0);
  // The offsets are 0, 7, 7, 9: the first text has 7 bytes, the second none and "[]" two.
  EXPECT_EQ(ValueAt<int32_t>(v, 5, 1), 7);
  EXPECT_EQ(ValueAt<int32_t>(v, 5, 2), 7);  // the empty value is empty, not null
  EXPECT_EQ(v.Buffer(6), R"({"a":1}[])");
  EXPECT_EQ(v.batch->nodes()->Get(2)->null_count(), 0);
  // True, false, true sets bits 0 and 2, and 1 + 4 = 5.
  EXPECT_EQ(v.Buffer(8), std::string("\x05", 1));
  EXPECT_EQ(ValueAt<uint16_t>(v, 10, 0), 7);
  // The largest index a uint16 can hold must come through unchanged.
  EXPECT_EQ(ValueAt<uint16_t>(v, 10, 2), 65535);
}

// Without rows the footer's batch list is present but empty, while the schema still describes both
// columns.
TEST(MarshalArrowTest, ZeroRowsAndZeroFieldsWriteTheSchemaAndNoBatch) {
  auto empty_rows = NewFrame("f", NewField<std::optional<int32_t>>("a", Labels{}, {}),
                             NewField<std::string>("b", std::nullopt, {}));
  std::string bytes;
  IpcFileView v = Encode(*empty_rows, &bytes);
  EXPECT_EQ(v.batch, nullptr);
  EXPECT_EQ(v.footer->record_batches()->size(), 0u);
  ASSERT_EQ(v.schema->fields()->size(), 2u);
  EXPECT_EQ(v.schema->fields()->Get(1)->type_type(), arrowfb::Type_Utf8);
  EXPECT_TRUE(v.schema->fields()->Get(0)->nullable());

  // A frame with no fields also has no rows, so it takes the same path.
  Frame no_fields("nothing");
  v = Encode(no_fields, &bytes);
  EXPECT_EQ(v.batch, nullptr);
  EXPECT_EQ(v.schema->fields()->size(), 0u);
  EXPECT_EQ(KeyValues(v.schema->custom_metadata()), (KV{{"name", "nothing"}, {"refId", ""}}));
}

TEST(MarshalArrowTest, ManyRowsGiveOneAlignedBatch) {
  // Lengths that are not multiples of 8 exercise bitmap tails and padding.
  const size_t n = 10'007;
  std::vector<std::optional<int16_t>> a(n);
  std::vector<std::string> s(n);
  // Every third row of `a` is null starting with row 0, and the strings run through lengths 0 to
  // 4, so neither column has a uniform pattern of bytes.
  for (size_t i = 0; i < n; ++i) {
    if (i % 3 != 0) a[i] = static_cast<int16_t>(i);
    s[i] = std::string(i % 5, 'x');
  }
  auto frame = NewFrame("f", NewField("a", std::nullopt, a), NewField("s", std::nullopt, s));
  std::string bytes;
  IpcFileView v = Encode(*frame, &bytes);
  ASSERT_NE(v.batch, nullptr);
  EXPECT_EQ(v.batch->length(), static_cast<int64_t>(n));
  // Rows 0, 3, 6 and so on are null, which is n / 3 rounded up: (10007 + 2) / 3 = 3336.
  EXPECT_EQ(v.batch->nodes()->Get(0)->null_count(), static_cast<int64_t>((n + 2) / 3));
  // The last row, 10006, is not a multiple of 3 and therefore holds a value.
  EXPECT_EQ(ValueAt<int16_t>(v, 1, n - 1), static_cast<int16_t>(n - 1));
  // A string column has n + 1 offsets; the one at index n is the end of the last string and must
  // equal the length of the data buffer.
  EXPECT_EQ(ValueAt<int32_t>(v, 3, n), static_cast<int32_t>(v.Buffer(4).size()));
}

// Strings are copied in 16-byte moves: every length around the steps,
// short strings last (where the data ends), a short string held on the
// heap, and the padding after the data left zero.
TEST(MarshalArrowTest, StringsOfEveryLengthKeepTheirBytesAndZeroPadding) {
  // Both orders are needed: with the strings reversed the lengths run down towards the end of the
  // data, otherwise the 40-byte string stands just before the two short ones added below.
  for (bool short_last : {true, false}) {
    std::vector<std::string> strs;
    for (int len = 0; len <= 40; ++len) {
      std::string x;
      // Letters depend on both length and position, so bytes that are shifted or taken from a
      // neighbouring string show up in the comparison.
      for (int k = 0; k < len; ++k) x.push_back(static_cast<char>('a' + (len + k) % 26));
      strs.push_back(x);
    }
    if (short_last) std::reverse(strs.begin(), strs.end());
    std::string heap_short;
    // The reserved capacity is past what a string holds inline, so four characters end up on the
    // heap.
    heap_short.reserve(100);
    heap_short = "hqhq";  // and 825 bytes in all: 7 bytes of padding
    strs.push_back(heap_short);
    // Last, a short string whose inline buffer holds bytes past its end.
    std::string stale(15, 'q');
    // Shrinking does not wipe the rest of the inline buffer. A 16-byte move takes those leftover
    // letters along, and as this is the last string they would land in the padding unless it is
    // zeroed afterwards.
    stale.resize(1);
    strs.push_back(stale);
    std::string want;
    for (const std::string& x : strs) want += x;
    std::vector<std::optional<std::string>> nullable(strs.begin(), strs.end());
    // Row 3 is the string of length 3 in ascending order and the one of length 37 when reversed.
    nullable[3] = std::nullopt;
    std::vector<JsonRawMessage> raw;
    for (const std::string& x : strs) raw.push_back(JsonRawMessage{x});
    auto frame = NewFrame("f", NewField("s", std::nullopt, strs), NewField("j", std::nullopt, raw),
                          NewField("n", std::nullopt, nullable));
    std::string bytes;
    IpcFileView v = Encode(*frame, &bytes);
    ASSERT_NE(v.batch, nullptr);
    // s: 0 validity, 1 offsets, 2 data; j: 3, 4, 5; n: 6, 7, 8.
    for (size_t data : {2u, 5u, 8u}) {
      std::string got(v.Buffer(data));
      if (data == 8) {
        std::string without = want;
        // The null row's offset is where its text would have started. In ascending order that is 0
        // + 1 + 2 = 3, and the three bytes from there are removed from the expected text.
        without.erase(ValueAt<int32_t>(v, 7, 3), strs[3].size());
        EXPECT_EQ(got, without);
      } else {
        EXPECT_EQ(got, want) << data;
      }
      for (size_t i = 0; i <= strs.size(); ++i) {
        // Recomputes each offset from the string lengths alone, counting the null row as zero, up
        // to and including the final offset.
        size_t before = 0;
        for (size_t k = 0; k < i; ++k) before += (data == 8 && k == 3) ? 0 : strs[k].size();
        EXPECT_EQ(ValueAt<int32_t>(v, data - 1, i), static_cast<int32_t>(before));
      }
      // The view's buffers lie inside `bytes`, so the pointer difference is a file position. From
      // there to the next multiple of 8 only zeros may follow.
      const size_t end = static_cast<size_t>(v.Buffer(data).data() - bytes.data()) + got.size();
      for (size_t at = end; at % 8 != 0; ++at) EXPECT_EQ(bytes[at], '\0') << data << " " << at;
    }
  }
}

// A large encoding is written into a recycled output buffer, which holds
// the bytes of an earlier answer (maybe another tenant's): none of them may
// show through, whether the buffer is long enough for the file as it
// stands, long enough only for its fixed-width part (the strings then do
// not fit, and the file is written again), or merely has the room.
TEST(MarshalArrowTest, RecycledBuffersGiveTheSameBytesAsNewOnes) {
  // Odd row count: bitmap tails and paddings everywhere; strings of many
  // lengths, most of them long near the end so that an estimate from a
  // few falls short.
  const size_t n = 100'003;
  std::vector<std::string> s(n);
  std::vector<std::optional<std::string>> ns(n);
  std::vector<JsonRawMessage> j(n);
  std::vector<std::optional<int16_t>> ni(n);
  std::vector<bool> b(n);
  std::vector<Time> t(n);
  for (size_t i = 0; i < n; ++i) {
    // Most strings are at most 18 bytes long, but the last 3000 have 700 each, 2,100,000 bytes in
    // all.
    s[i] = std::string(i < n - 3000 ? i % 19 : 700, static_cast<char>('a' + i % 26));
    if (i % 5 != 0) ns[i] = std::to_string(i * 7919);
    // Every third raw value is empty, which must give an empty slot and not a null.
    j[i] = JsonRawMessage{i % 3 == 0 ? "" : "{\"k\":" + std::to_string(i) + "}"};
    if (i % 3 != 0) ni[i] = static_cast<int16_t>(i);
    b[i] = i % 7 < 3;
    t[i] = Time::FromUnixNanos(static_cast<int64_t>(i) * 1'000'003, 60);
  }
  auto frame = NewFrame("f", NewField("s", std::nullopt, s), NewField("ns", std::nullopt, ns),
                        NewField("j", std::nullopt, j), NewField("ni", std::nullopt, ni),
                        NewField("b", std::nullopt, b), NewField("t", std::nullopt, t));

  using std::chrono::steady_clock;
  // The time passed lies an hour ahead so that pooled buffers count as long idle, and the
  // reference encoding does not start from one of them.
  ReleaseIdleOutputBuffers(steady_clock::now() + std::chrono::hours(1));
  auto fresh = MarshalArrow(*frame);
  ASSERT_TRUE(fresh.ok());
  // The expected bytes are a copy of their own, apart from any buffer the pool may hand out later.
  const std::string want = *fresh;
  // Both sizes must stay above the pool's minimum, otherwise the runs below might not use a
  // recycled buffer and would prove nothing.
  ASSERT_GT(want.size(), 2 * kMinPooledBytes);
  ASSERT_GT(want.size() - 3000 * 700, kMinPooledBytes);
  Parse(want);

  // Leaves out only the 3000 long strings.
  const size_t fixed_part = want.size() - 3000 * 700;  // more than the file without strings
  // Equal length, a longer buffer that must be cut to size, one too short for the long strings,
  // and ten bytes where only the capacity is large.
  for (size_t length : {want.size(), want.size() + 4096, fixed_part, size_t{10}}) {
    SCOPED_TRACE(length);
    ReleaseIdleOutputBuffers(steady_clock::now() + std::chrono::hours(1));
    std::string stale = TakeOutputBuffer(want.size() + 4096);
    // None of the lengths exceeds the size requested above, so the fill stays in the same
    // allocation. The fill byte is not zero, so padding or bitmap bits that the writer fails to
    // set become visible.
    stale.assign(length, '\xA5');
    // Taken after the fill and before the move; moving a heap-allocated string hands over its
    // allocation, so the address remains the same.
    const char* stale_at = stale.data();
    GiveBackOutputBuffer(std::move(stale));
    auto got = MarshalArrow(*frame);
    ASSERT_TRUE(got.ok());
    // Shows that the recycled buffer really was used. Equal bytes alone could also come from a new
    // allocation.
    EXPECT_EQ(got->data(), stale_at);
    // Compared inside EXPECT_TRUE so that a failure prints the first differing position and not
    // megabytes of binary data.
    EXPECT_TRUE(*got == want)
        << "differs at "
        << std::mismatch(got->begin(), got->end(), want.begin(), want.end()).first - got->begin();
  }
}

TEST(MarshalArrowTest, MalformedFramesFailWithoutBytes) {
  auto unequal = NewFrame("f", NewField<int64_t>("a", std::nullopt, {1, 2}),
                          NewField<int64_t>("b", std::nullopt, {1}));
  auto r = MarshalArrow(*unequal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "frame has different field lengths, field 0 is len 2 but field 1 is len 1");

  Frame missing("f");
  // Pushed onto the list directly, since a null pointer is what RowLen has to report, with its
  // index.
  missing.fields.push_back(nullptr);
  EXPECT_EQ(MarshalArrow(missing).error().Message(), "frame's field at index 0 is nil");

  // The null stands between two good frames, so the call must fail although the first one encodes.
  Frames list = {NewFrame("a"), nullptr, NewFrame("c")};
  auto lr = MarshalArrow(list);
  ASSERT_FALSE(lr.ok());
  EXPECT_EQ(lr.error().Message(), "frame can not be nil");

  Frames good = {NewFrame("a"), NewFrame("b", NewField<int8_t>("x", std::nullopt, {1}))};
  auto gr = MarshalArrow(good);
  ASSERT_TRUE(gr.ok());
  ASSERT_EQ(gr->size(), 2u);
  // Without frame metadata "name" is the first key, so entry 0 shows that the second file belongs
  // to the second frame.
  EXPECT_EQ(KeyValues(Parse((*gr)[1]).schema->custom_metadata())[0].second, "b");
}

}  // namespace
}  // namespace vt::data
