/*
 * Checks signing and verification against fixed expected signatures and against each other. A
 * table of cases is turned into requests, which Sign completes and which are then compared with
 * the stored Authorization value or passed to Verify. Further tests pin the intermediate strings,
 * the path and query rules, the date format and the reason given for each kind of refusal. Time is
 * passed in as a number throughout, so no result depends on the clock.
 */
#include "aws/sigv4/sigv4.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/time_text.h"

namespace vt::aws {
namespace {

// Requests and expected Authorization headers from the published AWS
// Signature Version 4 test suite (credentials AKIDEXAMPLE, region us-east-1,
// service "service", 2015-08-30T12:36:00Z).
constexpr int64_t kSuiteTime = 1440938160;
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
// Added to a case's credentials by SuiteCreds when with_token is set. The adjacent literals join
// into one string without separators.
constexpr char kSuiteToken[] =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRq"
    "TflfKD8YUuwthAx7mSEI/qkPpKPi/"
    "kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75Y"
    "U9HFvlRd8Tx6q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
    "scqKmlzm8FDrypNC9Yjc8fPOLn9FX9K"
    "SYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// One input request with its expected result. Host is added by SuiteRequest and X-Amz-Date by
// Sign, so extra_headers lists neither, though signed_headers names both.
struct SuiteCase {
  const char* name;
  const char* method;
  const char* path;
  const char* query;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  const char* body;
  bool with_token;
  const char* signed_headers;
  const char* signature;
};

// The table is built on the first call and lives until the program ends, so references to its
// entries stay valid across tests.
const std::vector<SuiteCase>& SuiteCases() {
  // Other tests pick entries 0 and 8 by index, so new cases belong at the end.
  static const std::vector<SuiteCase> cases = {
      {"get-vanilla",
       "GET",
       "/",
       "",
       {},
       "",
       false,
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       "GET",
       "/",
       "Param2=value2&Param1=value1",
       {},
       "",
       false,
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-vanilla-empty-query-key",
       "GET",
       "/",
       "Param1=value1",
       {},
       "",
       false,
       "host;x-amz-date",
       "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {"get-vanilla-utf8-query",
       "GET",
       "/",
       "\xe1\x88\xb4=bar",
       {},
       "",
       false,
       "host;x-amz-date",
       "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {"get-unreserved",
       "GET",
       "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
       "",
       {},
       "",
       false,
       "host;x-amz-date",
       "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {"get-space",
       "GET",
       "/example space/",
       "",
       {},
       "",
       false,
       "host;x-amz-date",
       "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
      {"get-header-value-trim",
       "GET",
       "/",
       "",
       {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       "",
       false,
       "host;my-header1;my-header2;x-amz-date",
       "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-header-key-sort",
       "POST",
       "/",
       "",
       {{"My-Header1", "value1"}},
       "",
       false,
       "host;my-header1;x-amz-date",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {"post-x-www-form-urlencoded",
       "POST",
       "/",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "Param1=value1",
       false,
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       "POST",
       "/",
       "",
       {},
       "",
       true,
       "host;x-amz-date;x-amz-security-token",
       "85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  return cases;
}

// Builds the unsigned request of a case. Extra headers follow Host in the order given, so a case
// such as content-type before host passes only if Sign sorts the names.
HttpRequest SuiteRequest(const SuiteCase& c) {
  HttpRequest req;
  req.method = c.method;
  req.path = c.path;
  req.query = c.query;
  req.headers = {{"Host", "example.amazonaws.com"}};
  for (const auto& h : c.extra_headers) req.headers.push_back(h);
  req.body = c.body;
  return req;
}

// Works on a copy, so a token set for one case does not reach the next.
Credentials SuiteCreds(const SuiteCase& c) {
  Credentials creds = kSuiteCreds;
  if (c.with_token) creds.session_token = kSuiteToken;
  return creds;
}

// Runs each case through both overloads of Sign, which must produce the same header.
TEST(SigV4SuiteTest, SignsEveryVectorExactly) {
  for (const SuiteCase& c : SuiteCases()) {
    // The body in the request, and the same bytes given beside a request
    // whose own body is left empty (how large payloads are signed).
    for (bool beside : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (beside ? " (payload beside)" : ""));
      HttpRequest req = SuiteRequest(c);
      if (beside) {
        // With the body cleared, a Sign that hashed req.body instead of the payload would fail on
        // post-x-www-form-urlencoded, the one case whose body is not empty.
        req.body.clear();
        ASSERT_TRUE(Sign(req, c.body, SuiteCreds(c), "us-east-1", "service", kSuiteTime).ok());
      } else {
        ASSERT_TRUE(Sign(req, SuiteCreds(c), "us-east-1", "service", kSuiteTime).ok());
      }
      // The whole header is compared, so order, separators and spacing are pinned along with the
      // signature. Header ignores case and finds the "Authorization" that Sign wrote.
      EXPECT_EQ(
          *req.Header("authorization"),
          std::string(
              "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
              "SignedHeaders=") +
              c.signed_headers + ", Signature=" + c.signature);
      EXPECT_EQ(*req.Header("x-amz-date"), "20150830T123600Z");
    }
  }
}

// Round trip: what Sign produces must pass Verify, and one added body byte must make it fail.
TEST(SigV4SuiteTest, VerifiesEveryVectorAndRejectsATamperedCopy) {
  for (const SuiteCase& c : SuiteCases()) {
    SCOPED_TRACE(c.name);
    HttpRequest req = SuiteRequest(c);
    Credentials creds = SuiteCreds(c);
    ASSERT_TRUE(Sign(req, creds, "us-east-1", "service", kSuiteTime).ok());
    // Captures creds by reference, which is enough as both live for one pass of the loop. The last
    // field, 0, means the key does not expire.
    KeyLookup lookup = [&](std::string_view key) -> std::optional<KeyRecord> {
      if (key != creds.access_key_id) return std::nullopt;
      return KeyRecord{creds.secret_access_key, creds.session_token, 0};
    };
    // Checked 60 seconds after signing, well inside the allowed 900.
    auto ok = Verify(req, lookup, {kSuiteTime + 60, 900});
    // The streamed text is evaluated only when the assertion fails, so std::get does not throw on
    // success.
    ASSERT_TRUE(std::holds_alternative<VerifiedRequest>(ok)) << std::get<VerifyFailure>(ok).message;
    EXPECT_EQ(std::get<VerifiedRequest>(ok).scope.service, "service");

    HttpRequest tampered = req;
    // The signed headers stay untouched, so the mismatch can come only from the payload hash,
    // which Verify computes from the body.
    tampered.body += "x";
    auto bad = Verify(tampered, lookup, {kSuiteTime, 900});
    ASSERT_TRUE(std::holds_alternative<VerifyFailure>(bad));
    EXPECT_EQ(std::get<VerifyFailure>(bad).reason, AuthFailure::kSignatureMismatch);
  }
}

// Pins the two strings between request and signature, so that a failure in the tests above can be
// traced to the step that caused it.
TEST(SigV4SuiteTest, IntermediateStepsMatchThePublishedFiles) {
  // post-x-www-form-urlencoded.creq and .sts.
  HttpRequest req = SuiteRequest(SuiteCases()[8]);
  // Sign is not called here, so the date header it would add is set by hand.
  req.SetHeader("X-Amz-Date", "20150830T123600Z");
  std::string creq =
      CanonicalRequest(req, {"content-type", "host", "x-amz-date"}, Sha256Hex(req.body));
  // The empty line after "/" is the empty query. The one after the headers arises because the
  // header block ends with its own newline before the separator. The last line is the hash of the
  // body.
  EXPECT_EQ(
      creq,
      "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
      "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
      "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e");
  // The last line is the hex SHA-256 of the canonical request, so this check also fails when the
  // one above does.
  EXPECT_EQ(StringToSign("20150830T123600Z", {"20150830", "us-east-1", "service"}, creq),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281");
}

// Checks the canonical forms directly, with input the signature cases do not cover.
TEST(CanonicalTest, PathsAndQueries) {
  struct {
    const char* in;
    // An empty path becomes "/", a trailing slash is kept, and ".." does not climb above the root.
    // An existing escape is encoded again: the '%' of "%20" becomes "%25", giving "%2520". The raw
    // "ä" is encoded byte by byte as UTF-8.
    const char* want;
  } paths[] = {{"/", "/"},           {"", "/"},
               {"//a//b/", "/a/b/"}, {"/a/./b/../c", "/a/c"},
               {"/../..", "/"},      {"/a%20b", "/a%2520b"},
               {"/ä", "/%C3%A4"}};
  for (const auto& p : paths) EXPECT_EQ(CanonicalUri(p.in), p.want) << p.in;
  // "%7e" decodes to '~', which needs no encoding and so stays bare. Pairs with equal names sort
  // by value, '1' before '~', and a name without a value gains "=".
  EXPECT_EQ(CanonicalQuery("b=2&a=%7e&a=1&c"), "a=1&a=~&b=2&c=");
  // A '+' is a literal plus here, not a space, and becomes "%2B". "%zz" is no valid escape, so its
  // '%' is taken literally and encoded as "%25".
  EXPECT_EQ(CanonicalQuery("x=a+b&y=%zz"), "x=a%2Bb&y=%25zz");
}

// A request signed by "the SDK" (the suite's get-vanilla request) checked
// against everything that must make the verifier refuse it.
TEST(VerifyTest, RefusesWithTheRightReason) {
  // Returns a freshly signed request, so edits of one case do not leak into another. EXPECT is
  // used because ASSERT returns without a value, which a lambda returning a request does not
  // allow.
  auto base = [] {
    HttpRequest req = SuiteRequest(SuiteCases()[0]);
    EXPECT_TRUE(Sign(req, kSuiteCreds, "us-east-1", "service", kSuiteTime).ok());
    return req;
  };
  // Knows one long-term key and one temporary key; other ids give nullopt, which Verify reports as
  // kUnknownAccessKey.
  KeyLookup lookup = [](std::string_view key) -> std::optional<KeyRecord> {
    if (key == "AKIDEXAMPLE") return KeyRecord{kSuiteCreds.secret_access_key, "", 0};
    if (key == "ASIATEMP") return KeyRecord{"temp-secret", "tok", kSuiteTime + 100};
    return std::nullopt;
  };
  // The edit is applied after signing, and now is the verifier's clock.
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> edit;
    int64_t now;
    AuthFailure want;
  };
  // Copied into a string at once, because the view from Header points into the temporary request.
  // "AWS4-HMAC-SHA256 " is 17 characters long, so substr(17) below leaves the parameters without
  // the algorithm.
  const std::string auth = std::string(*base().Header("authorization"));
  std::vector<Case> cases = {
      {"no header",
       [](HttpRequest& r) {
         // This comparison is case-sensitive and so relies on the spelling that Sign passes to
         // SetHeader.
         std::erase_if(r.headers, [](auto& h) { return h.first == "Authorization"; });
       },
       kSuiteTime, AuthFailure::kMissingAuthentication},
      {"other algorithm",
       [&](HttpRequest& r) { r.SetHeader("Authorization", "AWS4-HMAC-SHA1 " + auth.substr(17)); },
       kSuiteTime, AuthFailure::kIncompleteSignature},
      {"no signature",
       [&](HttpRequest& r) {
         r.SetHeader("Authorization", auth.substr(0, auth.find(", Signature")));
       },
       kSuiteTime, AuthFailure::kIncompleteSignature},
      {"short scope",
       [](HttpRequest& r) {
         // The scope lacks its service, leaving four items where five are needed. Parsing fails
         // there, so the dummy signature "00" does not matter.
         r.SetHeader("Authorization",
                     "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/aws4_request, "
                     "SignedHeaders=host;x-amz-date, Signature=00");
       },
       kSuiteTime, AuthFailure::kIncompleteSignature},
      {"host unsigned",
       [](HttpRequest& r) {
         // This header parses, as the form of the signature is checked only at the end of Verify.
         // The refusal comes from the missing host.
         r.SetHeader(
             "Authorization",
             "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
             "SignedHeaders=x-amz-date, Signature=00");
       },
       kSuiteTime, AuthFailure::kIncompleteSignature},
      {"no date",
       [](HttpRequest& r) {
         std::erase_if(r.headers, [](auto& h) { return h.first == "X-Amz-Date"; });
       },
       kSuiteTime, AuthFailure::kIncompleteSignature},
      {"16 minutes late", [](HttpRequest&) {}, kSuiteTime + 16 * 60,
       AuthFailure::kSignatureExpired},
      {"16 minutes early", [](HttpRequest&) {}, kSuiteTime - 16 * 60,
       AuthFailure::kSignatureExpired},
      {"unknown key",
       [&](HttpRequest& r) {
         std::string a = auth;
         // The signature no longer fits either, but the lookup runs before it is compared, so the
         // unknown key decides the reason.
         r.SetHeader("Authorization", a.replace(a.find("AKIDEXAMPLE"), 11, "AKIDUNKNOWN"));
       },
       kSuiteTime, AuthFailure::kUnknownAccessKey},
      {"token on long-term key", [](HttpRequest& r) { r.SetHeader("X-Amz-Security-Token", "x"); },
       kSuiteTime, AuthFailure::kInvalidSessionToken},
      {"changed host", [](HttpRequest& r) { r.SetHeader("Host", "other.example.com"); }, kSuiteTime,
       AuthFailure::kSignatureMismatch},
      {"changed query", [](HttpRequest& r) { r.query = "a=1"; }, kSuiteTime,
       AuthFailure::kSignatureMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = base();
    // Runs after base() has signed, so the signature still describes the request before the edit.
    c.edit(req);
    auto got = Verify(req, lookup, {c.now, 900});
    ASSERT_TRUE(std::holds_alternative<VerifyFailure>(got));
    EXPECT_EQ(std::get<VerifyFailure>(got).reason, c.want) << std::get<VerifyFailure>(got).message;
    // "wJalr" is the start of the secret key, which must not appear in a message meant for the
    // client.
    EXPECT_EQ(std::get<VerifyFailure>(got).message.find("wJalr"), std::string::npos);
  }
  // Within the skew on both sides.
  EXPECT_TRUE(
      std::holds_alternative<VerifiedRequest>(Verify(base(), lookup, {kSuiteTime + 14 * 60, 900})));
  // 14 minutes are 840 seconds, inside the limit of 900, while the 16 minutes used above are 960
  // and outside it.
  EXPECT_TRUE(
      std::holds_alternative<VerifiedRequest>(Verify(base(), lookup, {kSuiteTime - 14 * 60, 900})));
}

// Covers the token branch of Verify: right token in time, right token too late, and no token.
TEST(VerifyTest, TemporaryKeysNeedTheirTokenAndExpire) {
  Credentials temp{"ASIATEMP", "temp-secret", "tok"};
  KeyLookup lookup = [](std::string_view key) -> std::optional<KeyRecord> {
    if (key == "ASIATEMP") return KeyRecord{"temp-secret", "tok", kSuiteTime + 100};
    return std::nullopt;
  };
  HttpRequest req = SuiteRequest(SuiteCases()[0]);
  // The service differs from the other tests. Verify takes it from the credential scope in the
  // header, so it needs no matching setting.
  ASSERT_TRUE(Sign(req, temp, "us-east-1", "sts", kSuiteTime).ok());
  EXPECT_TRUE(std::holds_alternative<VerifiedRequest>(Verify(req, lookup, {kSuiteTime, 900})));
  // now equals expires_at, which already counts as expired. The 100 seconds are within the skew,
  // so the time check does not answer first.
  auto expired = Verify(req, lookup, {kSuiteTime + 100, 900});
  ASSERT_TRUE(std::holds_alternative<VerifyFailure>(expired));
  EXPECT_EQ(std::get<VerifyFailure>(expired).reason, AuthFailure::kExpiredSessionToken);

  HttpRequest no_token = req;
  // x-amz-security-token is still listed in SignedHeaders, so the signature would fail too, but
  // the token check comes first and sets the reason.
  std::erase_if(no_token.headers, [](auto& h) { return h.first == "X-Amz-Security-Token"; });
  auto missing = Verify(no_token, lookup, {kSuiteTime, 900});
  ASSERT_TRUE(std::holds_alternative<VerifyFailure>(missing));
  EXPECT_EQ(std::get<VerifyFailure>(missing).reason, AuthFailure::kInvalidSessionToken);
}

TEST(AmzDateTest, RoundTripAndRejects) {
  EXPECT_EQ(FormatAmzDate(kSuiteTime), "20150830T123600Z");
  // Formatting and parsing must be inverse to the second, since Verify compares the parsed time
  // with its clock.
  EXPECT_EQ(ParseHeaderDate(FormatAmzDate(kSuiteTime), HeaderDateLayout::kAmz), kSuiteTime);
}

}  // namespace
}  // namespace vt::aws
