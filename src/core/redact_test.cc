/*
 * Checks URL redaction, the decoded parameter list and the header name look-up, by comparing
 * results with literal expected values. The URL cases run from a table, and a failure prints the
 * input that caused it. Each test sets up its own data, so they can run in any order.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(RedactTest, URLs) {
  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://user:pw@host:8443/p?a=1", "https://host:8443/p?a=1"},
      {"https://host/p?token=t&keep=yes&Password=p#frag",
       "https://host/p?token=REDACTED&keep=yes&Password=REDACTED#frag"},
      // Names are decoded before they are compared; the raw name stays.
      {"https://host/?pass%77ord=x&X-Amz-Security-Token=s&X-Amz-Credential=AKIA%2F",
       "https://host/?pass%77ord=REDACTED&X-Amz-Security-Token=REDACTED&X-Amz-Credential=REDACTED"},
      {"https://host/?token&&sig=1", "https://host/?token&&sig=REDACTED"},
      {"https://host/#?token=t", "https://host/#?token=t"},  // only a fragment
      {"host-only", "host-only"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.want) << c.url;
}

TEST(RedactTest, QueryParamsAreDecodedAndRedacted) {
  std::vector<std::pair<std::string, std::string>> params;
  // The '+' decodes to a space, %21 to '!' and %5F to '_', which turns the second name into the
  // listed "api_key".
  RedactURL("http://h/p?a=b+c%21&api%5Fkey=k&x", &params);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(params[0], std::make_pair(std::string("a"), std::string("b c!")));
  EXPECT_EQ(params[1], std::make_pair(std::string("api_key"), std::string(kRedacted)));
  EXPECT_EQ(params[2], std::make_pair(std::string("x"), std::string()));
}

TEST(RedactTest, HeadersAndExtraNames) {
  // The empty extra name must be ignored.
  Redactor r({"X-Custom-Secret", ""});
  for (const char* name :
       {"authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", "X-Api-Key",
        "X-Amz-Security-Token", "X-Aws-Ec2-Metadata-Token", "x-custom-secret", "X-CUSTOM-SECRET"}) {
    EXPECT_TRUE(r.IsSensitiveHeader(name)) << name;
    EXPECT_EQ(r.HeaderValue(name, "v"), kRedacted) << name;
  }
  // Names are compared whole: one of these extends a listed name, another is only the start of the
  // extra one.
  for (const char* name : {"Content-Type", "X-Aws-Ec2-Metadata-Token-Ttl-Seconds", "X-Custom"}) {
    EXPECT_FALSE(r.IsSensitiveHeader(name)) << name;
    EXPECT_EQ(r.HeaderValue(name, "v"), "v") << name;
  }
  // Extra names belong to the one Redactor that was given them.
  EXPECT_FALSE(Redactor().IsSensitiveHeader("X-Custom-Secret"));
}

}  // namespace
}  // namespace vt
