#include "sqlsource/sharedstore/store_url.h"

#include <gtest/gtest.h>

namespace vt::sqlsource::sharedstore {
namespace {

TEST(StoreURLTest, AcceptedFormsAndTheirParts) {
  struct Case {
    const char* text;
    bool unix_socket;
    const char* host_or_path;
    int port;
    int db;
    const char* user;
    const char* password;
    const char* redacted;
  };
  const Case kCases[] = {
      {"redis://cache", false, "cache", 6379, 0, "", "", "redis://cache:6379/0"},
      {" redis://cache:6380/2 ", false, "cache", 6380, 2, "", "", "redis://cache:6380/2"},
      {"redis://:s3cr%40t@10.0.0.5:7000/1", false, "10.0.0.5", 7000, 1, "", "s3cr@t",
       "redis://:***@10.0.0.5:7000/1"},
      {"redis://app:pw@cache/", false, "cache", 6379, 0, "app", "pw",
       "redis://app:***@cache:6379/0"},
      {"redis://pw@cache", false, "cache", 6379, 0, "", "pw", "redis://:***@cache:6379/0"},
      {"redis://[::1]:6390", false, "::1", 6390, 0, "", "", "redis://[::1]:6390/0"},
      {"unix:///run/redis/redis.sock", true, "/run/redis/redis.sock", 6379, 0, "", "",
       "unix:///run/redis/redis.sock?db=0"},
      {"unix:///tmp/r.sock?db=3", true, "/tmp/r.sock", 6379, 3, "", "", "unix:///tmp/r.sock?db=3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto u = ParseStoreURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->unix_socket, c.unix_socket);
    EXPECT_EQ(c.unix_socket ? u->path : u->host, c.host_or_path);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->db, c.db);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->Redacted(), c.redacted);
  }
}

TEST(StoreURLTest, RefusedFormsSayWhyWithoutQuotingTheInput) {
  const char* kCases[] = {
      "cache:6379",
      "http://:hunter2@cache",
      "rediss://:hunter2@cache:6380",
      "redis://:hunter2@",
      "redis://:hunter2@cache:0",
      "redis://:hunter2@cache:70000",
      "redis://:hunter2@cache:port",
      "redis://:hunter2@cache:",
      "redis://:hunter2@cache/db",
      "redis://:hunter2@cache?db=1",
      "redis://:hunter2%zz@cache",
      "redis://:hunter2@[::1",
      "unix://relative/hunter2.sock",
      "unix:///tmp/hunter2.sock?database=1",
      "unix:///tmp/hunter2.sock?db=x",
  };
  for (const char* text : kCases) {
    SCOPED_TRACE(text);
    auto u = ParseStoreURL(text);
    ASSERT_FALSE(u.ok());
    const std::string msg = u.error().Message();
    EXPECT_EQ(msg.rfind("invalid VT_SQL_RESULT_CACHE_REDIS_URL: ", 0), 0u) << msg;
    EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
  }
  EXPECT_NE(ParseStoreURL("rediss://cache").error().Message().find("TLS proxy"), std::string::npos);
}

}  // namespace
}  // namespace vt::sqlsource::sharedstore
