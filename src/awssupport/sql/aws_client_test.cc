/*
 * Checks which calls of the client share an API and which build a new one, and the error texts
 * that come back when a step fails. The region travels from the stored JSONData through Load, may
 * be replaced by Apply, and ends in the FakeAPI that LoadAPI builds, where a test can read it.
 * Pointer equality shows a shared API, and the loader's counter shows builds. Init must come
 * before a lookup of its data source.
 */
#include "awssupport/sql/aws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "sdk/backend/context_values.h"

namespace vt::awssql {
namespace {

// Takes JSONData as the plain region name instead of parsing it; the text "bad" plays unreadable
// JSON and fails before the region is touched.
struct FakeSettings {
  Error Load(const backend::DataSourceInstanceSettings& s) {
    if (s.JSONData == "bad") return Error::New("could not unmarshal DatasourceSettings json: x");
    region = s.JSONData;
    return nullptr;
  }
  // Overrides just the options that are present. After Load with us-east-1, options holding
  // database x alone give region us-east-1 and database x.
  void Apply(const sqlapi::Options& o) {
    if (auto it = o.find("region"); it != o.end()) region = it->second;
    if (auto it = o.find("database"); it != o.end()) database = it->second;
  }
  std::string region;
  std::string database;
};

struct FakeAPI : sqlapi::AWSAPI {
  FakeAPI(std::string r, std::string db) : region(std::move(r)), database(std::move(db)) {}
  Result<sqlapi::ExecuteQueryOutput> Execute(const Context&,
                                             const sqlapi::ExecuteQueryInput&) override {
    return sqlapi::ExecuteQueryOutput{};
  }
  Result<sqlapi::ExecuteQueryStatus> Status(const Context&,
                                            const sqlapi::ExecuteQueryOutput&) override {
    return sqlapi::ExecuteQueryStatus{};
  }
  Error Stop(const sqlapi::ExecuteQueryOutput&) override { return nullptr; }
  Result<std::vector<std::string>> Regions(const Context&) override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> Databases(const Context&, const sqlapi::Options&) override {
    return std::vector<std::string>{};
  }
  Error CancelQuery(const Context&, const sqlapi::Options&, const std::string&) override {
    return nullptr;
  }
  std::string region;
  std::string database;
};

// Both ways to a database fail with the same text, so a difference between the errors of GetDB and
// GetAsyncDB comes from the client.
struct FakeDriver : AsyncSQLDriver {
  std::shared_ptr<sqlutil::Connection> Open(std::string_view) override { return nullptr; }
  bool Closed() override { return false; }
  Result<std::shared_ptr<sqlutil::Connection>> OpenDB() override {
    return Error::New("dial failed");
  }
  Result<std::shared_ptr<sqlapi::AsyncDB>> GetAsyncDB() override {
    return Error::New("dial failed");
  }
};

struct FakeLoader : Loader<FakeSettings, FakeAPI> {
  std::shared_ptr<FakeSettings> LoadSettings(const Context&) override {
    return std::make_shared<FakeSettings>();
  }
  Result<std::shared_ptr<FakeAPI>> LoadAPI(const Context&,
                                           std::shared_ptr<FakeSettings> s) override {
    // Counted before the region check, so a failed build adds to the total as well.
    apis++;
    if (s->region == "nowhere") return Error::New("invalid region");
    return std::make_shared<FakeAPI>(s->region, s->database);
  }
  Result<std::shared_ptr<SQLDriver>> LoadDriver(const Context&, std::shared_ptr<FakeAPI>) override {
    return std::shared_ptr<SQLDriver>(std::make_shared<FakeDriver>());
  }
  Result<std::shared_ptr<AsyncSQLDriver>> LoadAsyncDriver(const Context&,
                                                          std::shared_ptr<FakeAPI>) override {
    return std::shared_ptr<AsyncSQLDriver>(std::make_shared<FakeDriver>());
  }
  std::optional<std::vector<std::string>> CacheKeyOptions() const override { return key_options; }
  std::atomic<int> apis{0};
  std::optional<std::vector<std::string>> key_options;  // what Apply reads
};
using FakeClient = AWSClient<FakeSettings, FakeAPI>;

backend::DataSourceInstanceSettings DS(int64_t id, std::string json) {
  backend::DataSourceInstanceSettings s;
  s.ID = id;
  s.JSONData = std::move(json);
  return s;
}

TEST(AWSClientTest, CacheAndMessages) {
  auto loader = std::make_shared<FakeLoader>();
  FakeClient c(loader);
  // No Init for ID 7 yet: the lookup fails, and the count of 1 below shows that it built nothing.
  auto missing = c.GetAPI(Context(), 7, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "unable to find stored configuration for datasource 7. Initialize it first");

  c.Init(DS(7, "us-east-1"));
  auto a = c.GetAPI(Context(), 7, {{"region", "eu-west-1"}, {"database", "dev"}});
  sqlapi::Options reordered;
  reordered["database"] = "dev";
  reordered["region"] = "eu-west-1";
  auto b = c.GetAPI(Context(), 7, reordered);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->region, "eu-west-1");
  EXPECT_EQ(loader->apis, 1);
  // A saved data source changes "updated" and so the key.
  reordered["updated"] = "2024-01-02 03:04:05 +0000 UTC";
  auto d = c.GetAPI(Context(), 7, reordered);
  EXPECT_NE(a->get(), d->get());
  // Init replaces the stored settings.
  c.Init(DS(7, "bad"));
  // Option x was not used before, so no API cached above matches and the new settings have to be
  // read. Load fails, so LoadAPI is not reached and the count stays 2.
  auto bad = c.GetAPI(Context(), 7, {{"x", "1"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "error reading settings: could not unmarshal DatasourceSettings json: x");
  c.Init(DS(7, "nowhere"));
  // Here Load succeeds and LoadAPI refuses the region, after counting a third build.
  bad = c.GetAPI(Context(), 7, {{"x", "2"}});
  EXPECT_EQ(bad.error().Message(), "invalid region: Failed to create client");

  c.Init(DS(7, "us-east-1"));
  // This call and GetAsyncDB below fail after their API is built, which brings the count from 3 to
  // 5. The two texts differ in one question mark.
  auto db = c.GetDB(Context(), 7, {});
  EXPECT_EQ(db.error().Message(),
            "dial failed: failed to connect to database (check hostname and port?)");
  auto adb = c.GetAsyncDB(Context(), 7, {});
  EXPECT_EQ(adb.error().Message(),
            "dial failed: failed to connect to database (check hostname and port)");
  // GetDB and GetAsyncDB always build a new API.
  EXPECT_EQ(loader->apis, 5);
}

// Only what changes the client selects one: arguments such as a query ID,
// a table or a secret ARN share it, while options that once printed alike
// get clients of their own; the cache keeps the most recently used ones.
TEST(AWSClientTest, ClientsAreKeyedOnWhatApplyReadsAndBounded) {
  auto loader = std::make_shared<FakeLoader>();
  loader->key_options = std::vector<std::string>{"region", "database"};
  FakeClient c(loader, 3);
  c.Init(DS(7, "us-east-1"));
  const std::string updated = "2024-01-02 03:04:05 +0000 UTC";

  // Keeps the first API alive after the cache drops it. Without this its address could be reused,
  // and the pointer comparison near the end could fail by chance.
  std::shared_ptr<FakeAPI> first;
  // 603 calls, 201 for each of three option names that are not in key_options, end in one build.
  for (int i = 0; i < 201; ++i) {
    for (const char* other : {"queryId", "table", "secretARN"}) {
      auto a = c.GetAPI(Context(), 7, {{"updated", updated}, {other, std::to_string(i)}});
      ASSERT_TRUE(a.ok());
      if (!first) first = *a;
      EXPECT_EQ(a->get(), first.get());
    }
  }
  EXPECT_EQ(loader->apis, 1);

  auto joined = c.GetAPI(Context(), 7, {{"updated", updated}, {"database", "x region:eu-west-1"}});
  auto split =
      c.GetAPI(Context(), 7, {{"updated", updated}, {"database", "x"}, {"region", "eu-west-1"}});
  ASSERT_TRUE(joined.ok() && split.ok());
  EXPECT_NE(joined->get(), split->get());
  const FakeAPI* s = split->get();
  EXPECT_EQ(s->database + " " + s->region, "x eu-west-1");
  const FakeAPI* j = joined->get();
  // No region option was given, so the region from Init remains; the text with the colon is all
  // database name.
  EXPECT_EQ(j->database + " " + j->region, "x region:eu-west-1 us-east-1");
  EXPECT_EQ(loader->apis, 3);

  // A saved data source gets new clients.
  auto saved = c.GetAPI(Context(), 7, {{"updated", "later"}, {"queryId", "1"}});
  // The key takes in "updated" although key_options does not list it, while queryId plays no part.
  EXPECT_NE(saved->get(), first.get());
  EXPECT_EQ(loader->apis, 4);
  // Four keys in a cache of three: the least recently used (the first)
  // was dropped and is built again; the most recent ones are kept.
  auto again = c.GetAPI(Context(), 7, {{"updated", updated}});
  EXPECT_NE(again->get(), first.get());
  EXPECT_EQ(loader->apis, 5);
  // Rebuilding the first key pushed out joined, by then the oldest, so saved is still a hit and
  // the count stays 5.
  EXPECT_EQ(c.GetAPI(Context(), 7, {{"updated", "later"}})->get(), saved->get());
  EXPECT_EQ(loader->apis, 5);
}

TEST(AWSClientTest, KeysAndContextReaders) {
  EXPECT_EQ(APICacheKey(3, {}), "3");
  // Options are written sorted by name, each name and value behind its length: database is 8
  // characters, dev is 3.
  EXPECT_EQ(APICacheKey(-1, {{"region", "us"}, {"database", "dev"}}),
            "-1|8:database=3:dev|6:region=2:us");
  // With a list of names, queryId is left out because it is not listed, and the listed but absent
  // database is written as a dash instead of a value.
  EXPECT_EQ(APICacheKey(1, {{"region", "us"}, {"queryId", "q"}},
                        std::vector<std::string>{"database", "region"}),
            "1|8:database-|6:region=2:us");
  // Inputs that printed alike as "map[k:v ...]" text.
  const std::vector<std::pair<int64_t, sqlapi::Options>> distinct = {
      {7, {{"database", "x region:eu-west-1"}}},
      {7, {{"database", "x"}, {"region", "eu-west-1"}}},
      {7, {{"database", ""}}},
      {7, {}},
      {7, {{"a", "1|1:b=1:2"}}},
      {7, {{"a", "1"}, {"b", "2"}}},
      {71, {}},
      {7, {{"1", ""}}},
  };
  // The lengths keep pairs apart: a with the value 1|1:b=1:2 gives 7|1:a=9:1|1:b=1:2, while a=1
  // and b=2 give 7|1:a=1:1|1:b=1:2. ID 71 gives 71, while ID 7 with an empty option named 1 gives
  // 7|1:1=0:.
  for (size_t i = 0; i < distinct.size(); ++i) {
    for (size_t j = i + 1; j < distinct.size(); ++j) {
      EXPECT_NE(APICacheKey(distinct[i].first, distinct[i].second),
                APICacheKey(distinct[j].first, distinct[j].second))
          << i << " " << j;
    }
  }

  EXPECT_EQ(GetDatasourceID(Context()), 0);
  EXPECT_EQ(GetDatasourceLastUpdatedTime(Context()), "");
  backend::PluginContext pc;
  pc.DataSourceInstanceSettings = DS(42, "");
  // 1000 milliseconds are one second past the epoch, hence 00:00:01 below.
  pc.DataSourceInstanceSettings->Updated = Time::FromUnixMillis(1'000);
  Context ctx = backend::WithPluginContext(Context(), pc);
  EXPECT_EQ(GetDatasourceID(ctx), 42);
  EXPECT_EQ(GetDatasourceLastUpdatedTime(ctx), "1970-01-01 00:00:01 +0000 UTC");
}

}  // namespace
}  // namespace vt::awssql
