/*
 * Checks the hashes and the MAC against known digests, and the random functions by length and
 * shape, since their values cannot be foreseen. HexEncode turns raw digests into text so that they
 * can be compared with the expected hex. The tests share no state and may run in any order.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "core/encoding.h"

namespace vt {
namespace {

TEST(Crypto, Sha256MatchesPublishedDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
}

// RFC 4231 test cases 1, 2 and 6: a short key, a text key, and a key longer
// than the block, which is hashed first.
TEST(Crypto, HmacSha256MatchesRfc4231) {
  struct Case {
    std::string key, data, want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want) << c.data;
}

TEST(Crypto, ConstantTimeEqualsComparesWholeInputs) {
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // A proper prefix must not pass: the shared bytes match, but the lengths differ.
  EXPECT_FALSE(ConstantTimeEquals("abc", "ab"));
}

TEST(Crypto, RandomValuesHaveTheirShapeAndDiffer) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_EQ(RandomHex(8).size(), 16u);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    // The groups hold 8, 4, 4, 4 and 12 digits, so the dashes fall at 8, 8+1+4 = 13, 13+1+4 = 18
    // and 23.
    for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version 4
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so 64 entries mean that no two of the 64 IDs were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vt
