/*
 * Pins down how ConvertAssign turns driver cells into typed destinations, including the exact text
 * of its errors. Each test builds a ScanValue of a chosen ScanType, feeds it a Cell, and then
 * checks the message or the storage field that belongs to the kind. Some destinations serve
 * several conversions in a row, so a later result must fully replace the earlier one.
 */
#include "sqlsource/sqlutil/scan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt::sqlutil {
namespace {

using K = ScanKind;

Error Assign(const Cell& c, ScanValue& d) { return ConvertAssign(c, d); }

TEST(ScanTest, NullIntoEachForm) {
  ScanValue plain(ScanType::Plain(K::kInt64));
  EXPECT_EQ(Assign(Cell::Null(), plain).Message(), "converting NULL to int64 is unsupported");
  ScanValue str(ScanType::Plain(K::kString));
  EXPECT_EQ(Assign(Cell::Null(), str).Message(), "converting NULL to string is unsupported");
  for (ScanType t :
       {ScanType::Pointer(K::kInt16), ScanType::NullAware(K::kTime), ScanType::Plain(K::kAny)}) {
    ScanValue d(t);
    // Preset to true, the opposite of the default, so the check below passes only if the
    // conversion itself clears the flag.
    d.valid = true;
    ASSERT_FALSE(Assign(Cell::Null(), d)) << ScanTypeName(t);
    EXPECT_FALSE(d.valid);
  }
}

TEST(ScanTest, TimestampIntoText) {
  ScanValue d(ScanType::Plain(K::kString));
  Time t{1704153600LL * 1000000000LL, 0};  // 2024-01-02T00:00:00Z
  ASSERT_FALSE(Assign(Cell::Timestamp(t), d));
  EXPECT_EQ(d.s, "2024-01-02T00:00:00Z");
  // The extra 120000000 ns print as .12 once trailing zeros are dropped, and the 3600 s offset
  // moves the printed clock from 00:00 to 01:00.
  ASSERT_FALSE(Assign(Cell::Timestamp(Time{t.unix_nanos + 120000000, 3600}), d));
  EXPECT_EQ(d.s, "2024-01-02T01:00:00.12+01:00");
}

TEST(ScanTest, NumbersAndBoolsThroughText) {
  struct Case {
    Cell cell;
    ScanType dest;
    std::string want_error;  // empty: success
  };
  // The int8 pair straddles the limit: 127 fits, 128 does not. Text is not trimmed, so a leading
  // space fails, while a leading plus sign is accepted. 1e40 is a valid number but exceeds the
  // float32 maximum of about 3.4e38.
  const Case cases[] = {
      {Cell::Int(127), ScanType::Plain(K::kInt8), ""},
      {Cell::Int(128), ScanType::Plain(K::kInt8),
       "cannot convert int64 value \"128\" to int8: out of range"},
      {Cell::String(" 12"), ScanType::Plain(K::kInt32),
       "cannot convert string value \" 12\" to int32: not a whole number"},
      {Cell::Float(1.5), ScanType::Plain(K::kInt64),
       "cannot convert float64 value \"1.5\" to int64: not a whole number"},
      {Cell::Int(-1), ScanType::Plain(K::kUint16),
       "cannot convert int64 value \"-1\" to uint16: not a whole number of at least 0"},
      {Cell::Bool(true), ScanType::Plain(K::kFloat64),
       "cannot convert bool value \"true\" to float64: not a number"},
      {Cell::String("1e40"), ScanType::Plain(K::kFloat32),
       "cannot convert string value \"1e40\" to float32: out of range"},
      {Cell::String("+42"), ScanType::Pointer(K::kInt64), ""},
      {Cell::Bytes("2.5"), ScanType::NullAware(K::kFloat64), ""},
      {Cell::String("maybe"), ScanType::Plain(K::kBool),
       "cannot convert string value \"maybe\" to bool: not a boolean"},
      {Cell::Int(2), ScanType::Plain(K::kBool),
       "cannot convert int64 value \"2\" to bool: not a boolean"},
      {Cell::String("x"), ScanType::Plain(K::kTime),
       "cannot convert string value \"x\" to time.Time: not a time value"},
  };
  for (const Case& c : cases) {
    ScanValue d(c.dest);
    Error err = Assign(c.cell, d);
    EXPECT_EQ(err ? err.Message() : "", c.want_error) << ScanTypeName(c.dest);
  }
  // The table compares only errors; from here on the stored values are checked too.
  ScanValue i(ScanType::Pointer(K::kInt64));
  ASSERT_FALSE(Assign(Cell::String("+42"), i));
  EXPECT_EQ(i.i, 42);
  ScanValue f(ScanType::Plain(K::kFloat32));
  ASSERT_FALSE(Assign(Cell::Float(0.1), f));
  // 0.1 has no exact binary form, so its nearest float differs from its nearest double and a
  // comparison with plain 0.1 would fail.
  EXPECT_EQ(f.d, static_cast<double>(0.1f));  // rounded to the float width
  ScanValue s(ScanType::Plain(K::kString));
  ASSERT_FALSE(Assign(Cell::Float(1e21), s));
  EXPECT_EQ(s.s, "1e+21");
  ASSERT_FALSE(Assign(Cell::Bool(false), s));
  EXPECT_EQ(s.s, "false");
}

}  // namespace
}  // namespace vt::sqlutil
