/*
 * Checks header access through the request types, covering prefixed and bare keys in string maps
 * and differently spelled keys in header lists.
 */
#include "sdk/backend/headers.h"

#include <gtest/gtest.h>

#include "sdk/backend/data.h"
#include "sdk/backend/resource.h"

namespace vt::backend {
namespace {

TEST(HeadersTest, StringMapForwardedHeaders) {
  QueryDataRequest req;
  req.Headers = {{"http_Authorization", "Bearer a"},
                 {"X-Id-Token", "tok"},
                 {"Other", "no"},
                 {"http_x-custom", "c"}};
  EXPECT_EQ(req.GetHTTPHeader("authorization"), "Bearer a");
  EXPECT_EQ(req.GetHTTPHeader("x-id-token"), "tok");
  EXPECT_EQ(req.GetHTTPHeader("Other"), "");  // stored without the prefix
  EXPECT_EQ(req.GetHTTPHeader("X-Custom"), "c");
  req.SetHTTPHeader("Cookie", "a=1");
  EXPECT_EQ(req.Headers.at("http_Cookie"), "a=1");

  StringMap both{{"http_Cookie", "1"}, {"Cookie", "2"}};
  // Both keys match, but one call removes one entry: "Cookie", which sorts before "http_Cookie".
  DeleteHTTPHeader(both, "Cookie");
  EXPECT_EQ(both.size(), 1u);
}

TEST(HeadersTest, HeaderListsMergeUnderCanonicalKeys) {
  CallResourceRequest req;
  req.Headers = {{"accept", {"a"}}, {"Accept", {"b"}}};
  // Uppercase sorts before lowercase in the map, so the value of "Accept" precedes that of
  // "accept".
  EXPECT_EQ(req.GetHTTPHeaders().at("Accept"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(req.GetHTTPHeader("ACCEPT"), "b");
  req.DeleteHTTPHeader("accept");
  EXPECT_EQ(req.Headers.size(), 1u);
}

}  // namespace
}  // namespace vt::backend
