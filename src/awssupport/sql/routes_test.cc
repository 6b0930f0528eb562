/*
 * Runs the route handlers against a fake data source and compares status, body and content type.
 * Each table row becomes a request through Req, is passed to a handler by member pointer, and
 * lands in a fresh Recorder. One FakeResources serves the whole table and remembers its latest
 * arguments, which the checks after the loop read.
 */
#include "awssupport/sql/routes.h"

#include <gtest/gtest.h>

namespace vt::awssql {
namespace {

// Records what a handler writes.
class Recorder : public http::ResponseWriter {
 public:
  backend::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins; 0 means that none was set yet.
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    // A body written without a status counts as 200, as in common HTTP servers.
    if (status == 0) status = 200;
    body.append(d);
  }
  void Flush() override {}
  backend::HeaderMap header;
  int status = 0;
  std::string body;
};

struct FakeResources : Resources {
  Result<std::vector<std::string>> Regions(const Context&) override { return regions; }
  Result<std::vector<std::string>> Databases(const Context&, const sqlapi::Options& o) override {
    options = o;
    // The text holds angle brackets, an ampersand and quotes, so the answer shows both kinds of
    // escaping.
    if (o.count("fail")) return Error::New("AccessDenied: <no> & \"never\"");
    return std::vector<std::string>{"dev", "a<b>&c"};
  }
  Error CancelQuery(const Context&, const sqlapi::Options& o, const std::string& id) override {
    options = o;
    canceled = id;
    // The ID is recorded before this failure, so a failed cancel is visible in canceled too.
    return id == "done" ? Error::New("ValidationException: no such statement") : nullptr;
  }
  std::vector<std::string> regions;
  sqlapi::Options options;
  std::string canceled;
};

http::Request Req(std::optional<std::string> body) {
  http::Request r;
  r.Method = "POST";
  r.Path = "/x";
  if (body) {
    r.Body = *body;
    r.HasBody = true;
  }
  return r;
}

TEST(CommonRoutesTest, Answers) {
  auto api = std::make_shared<FakeResources>();
  ResourceHandler h(api);
  using Fn = void (ResourceHandler::*)(http::ResponseWriter&, const http::Request&);
  struct Case {
    const char* name;
    Fn fn;
    std::optional<std::string> body;
    int status;
    // Empty when the exact text is the decoder's own; the loop then checks just for an opening
    // quote.
    std::string answer;
    bool json_type;
  };
  const std::vector<Case> cases = {
      {"no regions", &ResourceHandler::Regions, std::nullopt, 200, "[]", true},
      {"databases", &ResourceHandler::Databases, R"({"region":"eu-west-1"})", 200,
       R"(["dev","a\u003cb\u003e\u0026c"])", true},
      {"databases without body", &ResourceHandler::Databases, std::nullopt, 200,
       R"(["dev","a\u003cb\u003e\u0026c"])", true},
      {"databases error", &ResourceHandler::Databases, R"({"fail":"1"})", 400,
       R"("AccessDenied: \u003cno\u003e \u0026 \"never\"")", false},
      {"databases body not JSON", &ResourceHandler::Databases, "region=x", 400, "", false},
      {"databases body not texts", &ResourceHandler::Databases, R"({"region":1})", 400,
       R"("invalid value for \"region\": expected a string, got a number")", false},
      {"cancel", &ResourceHandler::Cancel, R"({"queryId":"q-1","region":"r"})", 200,
       R"("Successfully canceled")", true},
      {"cancel empty id", &ResourceHandler::Cancel, R"({"queryId":""})", 400, R"("empty queryID")",
       false},
      {"cancel other spelling", &ResourceHandler::Cancel, R"({"queryID":"q-1"})", 400,
       R"("empty queryID")", false},
      {"cancel without body", &ResourceHandler::Cancel, std::nullopt, 400, R"("empty queryID")",
       false},
      {"cancel fails", &ResourceHandler::Cancel, R"({"queryId":"done"})", 400,
       R"("ValidationException: no such statement")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    (h.*c.fn)(w, Req(c.body));
    EXPECT_EQ(w.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(w.body, c.answer);
    } else {
      EXPECT_EQ(w.body.front(), '"');  // the decoder's message, quoted
    }
    // Error answers must leave the content type unset, so its absence is checked as well.
    EXPECT_EQ(w.header.count("Content-Type") > 0, c.json_type);
    if (c.json_type) {
      EXPECT_EQ(w.header["Content-Type"], std::vector<std::string>{"application/json"});
    }
  }
  // The last row to reach CancelQuery is the one with the ID done; the rows with an empty,
  // misspelled or missing ID came earlier and were refused before it.
  EXPECT_EQ(api->canceled, "done");
  EXPECT_EQ(api->options.at("queryId"), "done");
}

}  // namespace
}  // namespace vt::awssql
