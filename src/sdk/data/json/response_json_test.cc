/*
 * Checks the JSON form of query responses against exact strings, so member order, escaping and
 * left-out members are all pinned. One test steps a single response through the status rules and
 * the rollback on a bad frame, the next sends a two-query answer out and back, and the last feeds
 * the reader malformed texts.
 */
#include "sdk/data/json/response_json.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error_source.h"

namespace vt::data {
namespace {

// An encoding failure is reported here and gives an empty string, so the caller's comparison runs
// without dereferencing a failed result.
std::string J(const DataResponse& r) {
  auto s = MarshalJSON(r);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : "";
}

TEST(ResponseJsonTest, DataResponseMembersAndStatusRules) {
  DataResponse ok;
  EXPECT_EQ(J(ok), R"({"status":200})");

  DataResponse failed;
  failed.Error = Error::New("db <down>");
  failed.ErrorSource = "downstream";
  EXPECT_EQ(J(failed),
            R"({"error":"db \u003cdown\u003e","errorSource":"downstream","status":500})");
  // The status is derived through the wrapping: the deadline error inside still gives 504.
  failed.Error = Wrap(kDeadlineExceeded, "query");
  failed.ErrorSource = "";
  EXPECT_EQ(J(failed),
            R"({"error":"query: context deadline exceeded","errorSource":"","status":504})");
  // A valid status of its own wins over the 504 the error would give.
  failed.Status = 400;
  EXPECT_EQ(J(failed),
            R"({"error":"query: context deadline exceeded","errorSource":"","status":400})");
  failed.Status = 700;  // invalid: derived from the error
  EXPECT_EQ(J(failed),
            R"({"error":"query: context deadline exceeded","errorSource":"","status":504})");

  DataResponse odd;
  odd.Status = 700;  // invalid and nothing to derive it from
  EXPECT_EQ(J(odd), "{}");

  DataResponse with_frames;
  with_frames.Frames.push_back(NewFrame("f", NewField<int64_t>("v", std::nullopt, {1})));
  EXPECT_EQ(
      J(with_frames),
      R"({"status":200,"frames":[{"schema":{"name":"f","fields":[{"name":"v","type":"number","typeInfo":{"frame":"int64"}}]},"data":{"values":[[1]]}}]})");

  // Fields of one and zero rows make this frame impossible to encode. It follows a good frame, so
  // the failure comes with text already written.
  with_frames.Frames.push_back(NewFrame("bad", NewField<int64_t>("a", std::nullopt, {1}),
                                        NewField<int64_t>("b", std::nullopt, {})));
  std::string out = "x";
  // An Error that tests true is a failure, so this expects the call to fail; the "x" below must
  // survive it.
  EXPECT_TRUE(AppendDataResponseJSON(out, with_frames));
  EXPECT_EQ(out, "x");
}

TEST(ResponseJsonTest, QueryDataResponseSortsRefIdsAndRoundTrips) {
  QueryDataResponse q;
  // B is filled before A, so the expected text shows the order comes from the RefIDs and not from
  // insertion.
  q.Responses["B"].Error = Error::New("boom");
  q.Responses["B"].ErrorSource = "plugin";
  q.Responses["B"].Status = 502;
  q.Responses["A"].Frames.push_back(NewFrame("a", NewField<std::string>("s", std::nullopt, {"x"})));
  auto text = MarshalJSON(q);
  ASSERT_TRUE(text.ok());
  const std::string want =
      R"({"results":{"A":{"status":200,"frames":[{"schema":{"name":"a","fields":[{"name":"s","type":"string","typeInfo":{"frame":"string"}}]},"data":{"values":[["x"]]}}]},)"
      R"("B":{"error":"boom","errorSource":"plugin","status":502}}})";
  EXPECT_EQ(*text, want);

  auto back = UnmarshalQueryDataResponseJSON(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->Responses.size(), 2u);
  const DataResponse& b = back->Responses.at("B");
  EXPECT_EQ(b.Error.Message(), "boom");
  EXPECT_EQ(b.ErrorSource, "plugin");
  EXPECT_EQ(b.Status, 502);
  // Encoding the parsed answer again must give the same text, which also covers the frame of A
  // that is not inspected above.
  EXPECT_EQ(*MarshalJSON(*back), want);
}

TEST(ResponseJsonTest, ReaderErrors) {
  struct Case {
    const char* text;
    // The exact message expected, or "*" where any error will do.
    const char* error;
  };
  const Case kCases[] = {
      {R"({"results":{},"results":{}})", "already found results"},
      {R"({"result":{}})", "unexpected field: result"},
      {R"({"results":{"A":{"frame":[]}}})", "unexpected field: frame"},
      {R"({"results":{"A":{"frames":[{"data":{"values":[[1]]}}]}}})",
       "fields is nil, malformed key order or frame without schema"},
      {R"({"results":{"A":{"status":"200"}}})", "*"},
      {R"({"results":[]})", "results is not an object"},
      {"[]", "query response is not an object but array"},
  };
  for (const Case& c : kCases) {
    auto r = UnmarshalQueryDataResponseJSON(c.text);
    // Stops the test if a text is accepted, since error() is read next.
    ASSERT_FALSE(r.ok()) << c.text;
    if (std::string(c.error) != "*") {
      EXPECT_EQ(r.error().Message(), c.error) << c.text;
    }
  }
  // An object without "results" is valid and gives no responses.
  auto empty = UnmarshalQueryDataResponseJSON("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Responses.empty());
}

}  // namespace
}  // namespace vt::data
