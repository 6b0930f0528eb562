/*
 * Compares data pointers to prove that moving a string in and copying it keep one buffer, then
 * checks comparisons and empty texts.
 */
#include "core/shared_string.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vt {
namespace {

TEST(SharedStringTest, CopiesShareTheBytesAndReadAsAString) {
  // Long enough to live on the heap; a short string's inline bytes would change address when
  // moved.
  std::string text(1 << 20, 'x');
  const char* bytes = text.data();
  SharedString s = std::move(text);  // taken over, not copied
  EXPECT_EQ(s.data(), bytes);
  const SharedString copy = s;
  EXPECT_EQ(copy.data(), bytes);
  EXPECT_EQ(copy.size(), size_t{1} << 20);

  const std::string& as_string = copy;
  std::string_view as_view = copy;
  EXPECT_EQ(as_string.data(), bytes);
  EXPECT_EQ(as_view.data(), bytes);
  EXPECT_TRUE(copy == std::string(1 << 20, 'x'));

  SharedString small = "abc";
  EXPECT_TRUE(small == "abc");
  EXPECT_TRUE(small == std::string_view("abc"));
  EXPECT_FALSE(small == copy);
  EXPECT_EQ(std::string(small) + "d", "abcd");

  SharedString none;
  EXPECT_TRUE(none.empty());
  // The constructor turns empty text into a null pointer, which is what empty() tests.
  EXPECT_TRUE(SharedString("").empty());
  EXPECT_EQ(none.str(), "");
  EXPECT_STREQ(none.c_str(), "");
  EXPECT_TRUE(none == SharedString(std::string()));
}

}  // namespace
}  // namespace vt
