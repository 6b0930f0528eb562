/*
 * Checks the reader against bytes that the Arrow writer made from a small frame of six fields and
 * two rows. One test compares the decoded types, nullability, values and schema metadata with that
 * sample. The other cuts the same bytes short or flips bits in them and expects the reader to
 * survive. Both get their input through Encode, so a failing writer shows up here too.
 */
#include "sdk/data/arrow/reader/ipc_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sdk/data/arrow/marshal_arrow.h"
#include "sdk/data/field.h"
#include "sdk/data/frame.h"

namespace vt::data {
namespace {

using testing::ElementsAre;
using testing::Optional;

// ASSERT macros need a function that returns void, so a failed encoding is recorded with EXPECT
// and an empty string goes back, on which the callers' own ASSERT checks then stop.
std::string Encode(const Frame& frame) {
  Result<std::string> bytes = MarshalArrow(frame);
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? *bytes : std::string();
}

std::shared_ptr<Frame> SampleFrame() {
  return NewFrame(
      "sample",
      NewField("time", std::nullopt,
               std::vector<Time>{Time::FromUnixNanos(1'500'000'001), Time::FromUnixMillis(-1)}),
      NewField("n", std::nullopt, std::vector<int16_t>{-7, 300}),
      NewField("u", std::nullopt, std::vector<uint64_t>{18446744073709551615ull, 0}),
      NewField("f", std::nullopt, std::vector<std::optional<double>>{0.1, std::nullopt}),
      NewField("s", std::nullopt, std::vector<std::optional<std::string>>{std::nullopt, "hé"}),
      NewField("b", std::nullopt, std::vector<bool>{true, false}));
}

TEST(ReadIpcFileTest, ReadsBackWhatTheWriterWrote) {
  auto frame = SampleFrame();
  frame->ref_id = "A";
  Result<IpcTable> table = ReadIpcFile(Encode(*frame));
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->num_rows, 2);
  ASSERT_EQ(table->columns.size(), 6u);
  std::vector<std::string> types;
  for (const auto& c : table->columns) types.push_back(c.type);
  EXPECT_THAT(types, ElementsAre("timestamp[ns]", "int16", "uint64", "float64", "utf8", "bool"));
  EXPECT_FALSE(table->columns[0].nullable);
  EXPECT_TRUE(table->columns[3].nullable);
  // 1,500,000,001 ns is one second plus 500,000,001 ns and needs nine fractional digits; -1 ms
  // lies before the epoch, so it borrows from the last second of 1969 and needs three.
  EXPECT_THAT(table->columns[0].values,
              ElementsAre(Optional(std::string("1970-01-01T00:00:01.500000001Z")),
                          Optional(std::string("1969-12-31T23:59:59.999Z"))));
  EXPECT_THAT(table->columns[1].values,
              ElementsAre(Optional(std::string("-7")), Optional(std::string("300"))));
  EXPECT_THAT(table->columns[2].values, ElementsAre(Optional(std::string("18446744073709551615")),
                                                    Optional(std::string("0"))));
  EXPECT_THAT(table->columns[3].values, ElementsAre(Optional(std::string("0.1")), std::nullopt));
  EXPECT_THAT(table->columns[4].values, ElementsAre(std::nullopt, Optional(std::string("hé"))));
  EXPECT_THAT(table->columns[5].values,
              ElementsAre(Optional(std::string("true")), Optional(std::string("false"))));
  bool has_ref = false;
  for (const auto& [k, v] : table->metadata) has_ref |= k == "refId" && v == "A";
  EXPECT_TRUE(has_ref);
}

TEST(ReadIpcFileTest, RejectsDamagedFilesWithoutOverreading) {
  const std::string good = Encode(*SampleFrame());
  ASSERT_TRUE(ReadIpcFile(good).ok());
  EXPECT_FALSE(ReadIpcFile("").ok());
  EXPECT_FALSE(ReadIpcFile("ARROW1").ok());
  // Every truncation and every single-byte corruption either fails cleanly
  // or still reads (a flipped value byte); none may crash. Run under ASan
  // this also proves no read leaves the input.
  for (size_t n = 0; n < good.size(); ++n) {
    // A copy of exactly n bytes; a view into good would leave the remaining bytes readable behind
    // it and hide an over-read from ASan.
    std::string cut(good.data(), n);
    (void)ReadIpcFile(cut);
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks flip the lowest bit, the highest bit and all bits: 0x02 becomes 0x03, 0x82 and
    // 0xFD.
    for (unsigned char x : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      Result<IpcTable> t = ReadIpcFile(bad);
      if (t.ok()) {
        EXPECT_LE(t->num_rows, 2 * static_cast<int64_t>(good.size()));
      }
    }
  }
}

}  // namespace
}  // namespace vt::data
