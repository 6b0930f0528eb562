/*
 * Checks how JSON text is read into typed values and how a writer produces it. The tests that read
 * values parse a literal text, assert that parsing worked before they take the root, then compare
 * typed reads, with weight on numbers at the edge of what integers and doubles hold. The writer
 * test chains calls into one object and compares the whole output string. Each test builds its own
 * document or writer, so no state is shared.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt {
namespace {

TEST(JsonReader, ExactThenCaseInsensitiveMembers) {
  auto doc = JsonDocument::Parse(
      R"({"rawSql":"select 1","RAWSQL":"no","Format":2,"nested":{"a":[1,2.5,"x",null,true]}})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  JsonValue root = doc->root();
  EXPECT_EQ(root["rawSql"].StringOr(), "select 1");
  // Both rawSql and RAWSQL match without regard to case; the expected "no" fixes that the later
  // member wins.
  EXPECT_EQ(root["rawsql"].StringOr(), "no");  // no exact match: the case-insensitive one
  EXPECT_EQ(root["format"].Int64Or(), 2);
  EXPECT_FALSE(root["missing"].valid());
  EXPECT_EQ(root["missing"].StringOr("d"), "d");
  auto arr = root["nested"]["a"].Elements();
  ASSERT_EQ(arr.size(), 5u);
  EXPECT_EQ(*arr[1].GetDouble(), 2.5);
  EXPECT_FALSE(arr[2].GetDouble().ok());
  EXPECT_TRUE(arr[3].IsNull());
  EXPECT_EQ(root["nested"].ToJson(), R"({"a":[1,2.5,"x",null,true]})");
}

TEST(JsonReader, MinusZeroIsNegativeZeroForFloatsAndZeroForIntegers) {
  // The parser alone would read -0 as the integer 0 and lose the sign.
  auto doc = JsonDocument::Parse(R"({"a":-0,"b":[-0 ,-0.5,-0e1],"s":"-0","t":"\\"  ,"c":-0})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  JsonValue root = doc->root();
  // The three values have -0 followed by a comma, a space and a closing brace, so each way the
  // number can end here is covered.
  for (JsonValue v : {root["a"], root["b"].Elements()[0], root["c"]}) {
    ASSERT_TRUE(v.GetDouble().ok());
    EXPECT_EQ(*v.GetDouble(), 0.0);
    EXPECT_TRUE(std::signbit(*v.GetDouble()));
    EXPECT_EQ(*v.GetInt64(), 0);
    EXPECT_EQ(*v.GetUint64(), 0u);
  }
  EXPECT_EQ(*root["b"].Elements()[1].GetDouble(), -0.5);
  EXPECT_EQ(root["s"].StringOr(), "-0");  // strings are left alone
  // The text holds an escaped backslash and then the closing quote. Taking that quote for an
  // escaped one would put the -0 of "c" inside a string.
  EXPECT_EQ(root["t"].StringOr(), "\\");
  EXPECT_FALSE(root["b"].Elements()[1].GetInt64().ok());
  // A -0 exponent is part of its number, not a number of its own.
  auto exp = JsonDocument::Parse("[1e-0,2E-0]");
  ASSERT_TRUE(exp.ok()) << exp.error().Message();
  EXPECT_EQ(*exp->root().Elements()[0].GetDouble(), 1.0);
  EXPECT_EQ(*exp->root().Elements()[1].GetDouble(), 2.0);
}

// Integers beyond the 64-bit ranges are JSON too (a float64 of 2^64 is
// written as "18446744073709551616"): they are read as doubles.
TEST(JsonReader, IntegersBeyondSixtyFourBitsAreDoubles) {
  auto doc = JsonDocument::Parse(
      R"({"a":18446744073709551616,"b":[-9223372036854775809, 18446744073709551615],)"
      R"("c":123456789012345678901234567890,"s":"18446744073709551616999","d":1e400})");
  EXPECT_FALSE(doc.ok());  // 1e400 is out of a double's range: still an error
  doc = JsonDocument::Parse(
      R"({"a":18446744073709551616,"b":[-9223372036854775809, 18446744073709551615],)"
      R"("c":123456789012345678901234567890,"s":"18446744073709551616999","z":-0})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  JsonValue root = doc->root();
  EXPECT_EQ(*root["a"].GetDouble(), 18446744073709551616.0);
  EXPECT_FALSE(root["a"].GetUint64().ok());
  // One below the int64 minimum, so it has no integer form; the literal and the parsed text round
  // to the same double, -2^63.
  EXPECT_EQ(*root["b"].Elements()[0].GetDouble(), -9223372036854775809.0);
  EXPECT_EQ(*root["b"].Elements()[1].GetUint64(), UINT64_MAX);  // still in range
  EXPECT_EQ(*root["c"].GetDouble(), 123456789012345678901234567890.0);
  EXPECT_EQ(root["s"].StringOr(), "18446744073709551616999");
  EXPECT_TRUE(std::signbit(*root["z"].GetDouble()));
}

// The cases include a truncated literal ("nul"), an unknown escape, a leading zero after the minus
// and a stray minus after -0.
TEST(JsonReader, MalformedInputIsAnError) {
  for (const char* bad :
       {"", "{", "{\"a\":}", "[1,]", "nul", "\"\\x\"", "{\"a\" 1}", "-01", "[-0-]"}) {
    EXPECT_FALSE(JsonDocument::Parse(bad).ok()) << bad;
  }
}

TEST(JsonWriter, EscapingAndStructure) {
  JsonWriter w;
  w.BeginObject();
  w.Key("s").String("<a href=\"x\">&\xE2\x80\xA8\x01\b\f\n\r\t\\ \xff");
  w.Key("m").String("<&>", JsonEscape::kMinimal);
  // Exponents follow Go's form: a plus sign for 1e+21, no padding zero in 1e-7.
  w.Key("n").BeginArray().Int(-1).Uint(18446744073709551615ull).Double(1e21).Double(1e-7);
  w.Bool(false).Null().Raw(R"({"x":1})").EndArray();
  w.Key("e").BeginObject().EndObject();
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"s":"\u003ca href=\"x\"\u003e\u0026\u2028\u0001\b\f\n\r\t\\ \ufffd",)"
            R"("m":"<&>","n":[-1,18446744073709551615,1e+21,1e-7,false,null,{"x":1}],"e":{}})");
}

}  // namespace
}  // namespace vt
