/*
 * Checks HTTPStatusText on four codes with a phrase and on two without, 599 and a negative one,
 * which give empty text.
 */
#include "core/http_status.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(HTTPStatusText, PhrasesAndCodesWithout) {
  EXPECT_EQ(HTTPStatusText(200), "OK");
  EXPECT_EQ(HTTPStatusText(402), "Payment Required");
  EXPECT_EQ(HTTPStatusText(413), "Request Entity Too Large");
  EXPECT_EQ(HTTPStatusText(500), "Internal Server Error");
  EXPECT_EQ(HTTPStatusText(599), "");
  EXPECT_EQ(HTTPStatusText(-1), "");
}

}  // namespace
}  // namespace vt
