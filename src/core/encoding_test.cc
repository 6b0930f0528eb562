/*
 * Checks the encoders and decoders on fixed pairs of input and expected text, including input that
 * is cut short or malformed. Base64 is tested in both directions, with and without padding.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Encoding, HexIsLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  // The length is given because the first byte is zero and would end a C string at once.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Encoding, Base64FollowsTheStandardVectors) {
  // RFC 4648, section 10.
  const std::pair<const char*, const char*> kVectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : kVectors) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    // Derives the unpadded form from the vector, so that one table serves both settings of pad and
    // both inputs to the decoder.
    std::string unpadded(encoded);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(Base64Encode(plain, false), unpadded);
    EXPECT_EQ(*Base64Decode(encoded), plain);
    EXPECT_EQ(*Base64Decode(unpadded), plain);
  }
  // Covers the last two characters of the alphabet, 62 and 63, and bytes above 0x7F.
  EXPECT_EQ(*Base64Decode("+/8="), "\xfb\xff");
}

TEST(Encoding, MalformedBase64IsAnError) {
  // "Z", "Zm9vY" and "Zm 9v" fail by their length, 1 over a multiple of four. "Z===" loses two
  // pads and fails on the third, and "Zm-_" uses characters outside the standard alphabet.
  for (const char* bad : {"Z", "Zm9vY", "Zg=a", "Z===", "Zm 9v", "Zm-_", "=Zm9"}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), "invalid base64 text");
  }
}

// Escapes of either case are decoded; anything that is not a complete
// escape stays as written; "+" is a blank only in form encoding.
TEST(Encoding, PercentDecodeKeepsWhatIsNoEscape) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view want;
  };
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/"},
      {"a+b", false, "a+b"},
      {"a+b%2B", true, "a b+"},
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz%4g", false, "%zz%4g"},
      {"100%", true, "100%"},
      {"%00x", false, std::string_view("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  }
}

}  // namespace
}  // namespace vt
