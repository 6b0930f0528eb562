// The Redshift loader behind the AWS client cache: which calls share a
// client, and what the clients of one data source share. No AWS call is
// made (credentials are resolved on first use).
#include "redshift/datasource/datasource.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vt::redshift {
namespace {

backend::DataSourceInstanceSettings Instance(int64_t updated_ms) {
  backend::DataSourceInstanceSettings s;
  s.ID = 5;
  s.UID = "rs";
  s.JSONData =
      R"({"authType":"keys","region":"us-east-1","assumeRoleARN":"arn:aws:iam::123456789012:role/r",)"
      R"("endpoint":"http://127.0.0.1:9","clusterIdentifier":"c","database":"dev","dbUser":"u"})";
  s.DecryptedSecureJSONData = {{"accessKey", "AKID"}, {"secretKey", "SECRET"}};
  s.Updated = Time::FromUnixMillis(updated_ms);
  return s;
}

class LoaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<api::API> Get(sqlapi::Options options, int64_t updated_ms = 1000) {
    options["updated"] = awssql::TimeText(Time::FromUnixMillis(updated_ms));
    auto a = cache_.GetAPI(Context(), 5, options);
    EXPECT_TRUE(a.ok()) << a.error().Message();
    return a.ok() ? *a : nullptr;
  }
  AWSClient cache_{std::make_shared<Loader>()};
};

// Arguments that Apply does not read (a query to cancel, a table, a secret)
// share one client; clients for another database or region share the data
// source's HTTP client and credentials (its role assumption) with it, until
// the data source is saved again.
TEST_F(LoaderTest, ClientsOfADataSourceShareCredentialsAndHTTPClient) {
  cache_.Init(Instance(1000));
  std::shared_ptr<api::API> base = Get({{"queryId", "q1"}});
  ASSERT_NE(base, nullptr);
  for (const sqlapi::Options& same : std::vector<sqlapi::Options>{
           {{"queryId", "q2"}}, {{"table", "t"}, {"schema", "s"}}, {{"secretARN", "arn"}}, {}}) {
    EXPECT_EQ(Get(same), base);
  }
  EXPECT_EQ(base->config().Region, "us-east-1");
  ASSERT_NE(base->config().Credentials, nullptr);
  ASSERT_NE(base->config().HTTPClient, nullptr);

  std::shared_ptr<api::API> other_db = Get({{"database", "analytics"}});
  std::shared_ptr<api::API> other_region = Get({{"region", "eu-west-1"}});
  ASSERT_NE(other_db, nullptr);
  ASSERT_NE(other_region, nullptr);
  EXPECT_NE(other_db, base);
  EXPECT_EQ(other_db->settings().Database, "analytics");
  EXPECT_EQ(other_region->config().Region, "eu-west-1");
  EXPECT_EQ(other_region->settings().Database, "dev");
  for (const auto& a : {other_db, other_region}) {
    EXPECT_EQ(a->config().Credentials, base->config().Credentials);
    EXPECT_EQ(a->config().HTTPClient, base->config().HTTPClient);
  }

  // Many connections at once still resolve the data source's credentials once.
  std::mutex mu;
  std::set<const void*> credentials;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto a = Get({{"database", "db" + std::to_string(i)}});
      std::lock_guard<std::mutex> l(mu);
      credentials.insert(a ? a->config().Credentials.get() : nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(credentials, std::set<const void*>{base->config().Credentials.get()});

  // A saved data source gets clients and credentials of its own.
  cache_.Init(Instance(2000));
  std::shared_ptr<api::API> saved = Get({{"queryId", "q1"}}, 2000);
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(saved, base);
  EXPECT_NE(saved->config().Credentials, base->config().Credentials);

  // A region that could not name an endpoint is refused.
  auto bad = cache_.GetAPI(
      Context(), 5,
      {{"updated", awssql::TimeText(Time::FromUnixMillis(2000))}, {"region", "eu west/1"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid AWS region \"eu west/1\": Failed to create client");
}

}  // namespace
}  // namespace vt::redshift
