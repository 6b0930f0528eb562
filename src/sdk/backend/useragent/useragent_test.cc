/*
 * Checks that user agent text is split into version, OS and architecture and written back
 * unchanged, that near misses are rejected with the fixed error message, and that the placeholder
 * has its documented values.
 */
#include "sdk/backend/useragent/useragent.h"

#include <gtest/gtest.h>

namespace vt::backend {
namespace {

TEST(UserAgentTest, ParsesWellFormedTexts) {
  auto ua = UserAgent::Parse("Vantrel/10.1.0-pre (darwin; arm64)");
  // ASSERT ends the test here, since the lines below dereference the result.
  ASSERT_TRUE(ua.ok());
  EXPECT_EQ(ua->VantrelVersion(), "10.1.0-pre");
  EXPECT_EQ(ua->OS(), "darwin");
  EXPECT_EQ(ua->Arch(), "arm64");
  EXPECT_FALSE(ua->IsUnknown());
  EXPECT_EQ(ua->String(), "Vantrel/10.1.0-pre (darwin; arm64)");
}

TEST(UserAgentTest, RejectsMalformedTexts) {
  for (const char* text : {
           "Vantrel/10.1 (darwin; arm64)",        // two version numbers
           "Vantrel/10.1.0 (darwin; arm64) x",    // trailing text
           "xVantrel/10.1.0 (darwin; arm64)",     // leading text
           "Vantrel/10.1.0 (dar-win; arm64)",     // OS outside [a-zA-Z0-9]
           "Vantrel/10.1.0 pre (darwin; arm64)",  // blank inside the version
           "",
       }) {
    auto ua = UserAgent::Parse(text);
    // Streams the text so that a failure shows which entry was wrongly accepted.
    ASSERT_FALSE(ua.ok()) << text;
    EXPECT_EQ(ua.error().Message(), "invalid user agent format");
  }
}

TEST(UserAgentTest, UnknownDefaults) {
  UserAgent ua = UserAgent::Unknown();
  EXPECT_TRUE(ua.IsUnknown());
  // The unknown flag does not show in the text, so it is checked separately above.
  EXPECT_EQ(ua.String(), "Vantrel/0.0.0 (unknown; unknown)");
}

}  // namespace
}  // namespace vt::backend
