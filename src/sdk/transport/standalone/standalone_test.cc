/*
 * Exercises the announcement files, the client's settings and the directory search on real files
 * in a temporary directory. Signal handling, serving and the killing of other copies are not
 * covered here. The tests change the process environment, so they must not run in parallel threads
 * of one process.
 */
#include "sdk/transport/standalone/standalone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vt::standalone {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kID = "vantrel-redshift-datasource";

// A fresh directory per test, removed afterwards.
class StandaloneTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/standalone_testXXXXXX";
    dir_ = mkdtemp(tmpl);
    // A variable inherited from the shell would take precedence over the files that the tests
    // write.
    unsetenv(AddressEnvName(kID).c_str());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The explicit chmod makes the mode exact whatever the umask is, and also resets a file left by
  // an earlier case.
  void Write(const fs::path& p, const std::string& text, mode_t mode = 0600) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  }

  fs::path dir_;
};

TEST_F(StandaloneTest, AddressVariableName) {
  EXPECT_EQ(AddressEnvName(kID), "VT_PLUGIN_GRPC_ADDRESS_VANTREL_REDSHIFT_DATASOURCE");
}

TEST_F(StandaloneTest, ClientModeReadsTheAnnouncement) {
  Result<std::optional<ClientSettings>> none = ClientModeSettings(kID, dir_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  Write(dir_ / "standalone.txt", " 127.0.0.1:4567\n");
  auto no_pid = ClientModeSettings(kID, dir_);
  ASSERT_TRUE(no_pid.ok()) << no_pid.error().Message();
  EXPECT_EQ((*no_pid)->address, "127.0.0.1:4567");
  EXPECT_EQ((*no_pid)->pid, 0);

  Write(dir_ / "pid.txt", std::to_string(getpid()) + "\n");
  auto running = ClientModeSettings(kID, dir_);
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ((*running)->pid, getpid());

  // "pid.txt" still names this running process, so the liveness check passes and only the source
  // of the address changes.
  setenv(AddressEnvName(kID).c_str(), "127.0.0.1:9999", 1);
  auto from_env = ClientModeSettings(kID, dir_);
  unsetenv(AddressEnvName(kID).c_str());
  ASSERT_TRUE(from_env.ok());
  EXPECT_EQ((*from_env)->address, "127.0.0.1:9999");
}

TEST_F(StandaloneTest, ClientModeRejectsBadOrForeignAnnouncements) {
  struct Case {
    std::string address, pid;
    mode_t mode;
    std::string want;
  };
  // Each case fails at a different step: a blank address, an ID with trailing text, an ID that
  // parses but lies above the largest Linux allows, and a file writable by others.
  const Case cases[] = {
      {" \n", "", 0600, "address is empty"},
      {"127.0.0.1:1", "12x", 0600, "could not parse pid: invalid syntax"},
      {"127.0.0.1:1", "2147483646", 0600, "standalone server is not running"},
      {"127.0.0.1:1", "", 0666, "nobody else can write"},
  };
  for (const Case& c : cases) {
    Write(dir_ / "standalone.txt", c.address, c.mode);
    // Removes the ID left by the previous case, so that an empty one really means no file.
    fs::remove(dir_ / "pid.txt");
    if (!c.pid.empty()) Write(dir_ / "pid.txt", c.pid);
    auto got = ClientModeSettings(kID, dir_);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
  }
  // A symbolic link is not followed.
  fs::remove(dir_ / "standalone.txt");
  // The target has mode 0600 and a valid address, so only the link itself can cause the refusal.
  Write(dir_ / "elsewhere.txt", "127.0.0.1:1");
  fs::create_symlink(dir_ / "elsewhere.txt", dir_ / "standalone.txt");
  EXPECT_FALSE(ClientModeSettings(kID, dir_).ok());
}

TEST_F(StandaloneTest, FilesAreWrittenPrivatelyAndRemoved) {
  // Starts from an existing file with a wider mode, which creation flags alone would not narrow.
  Write(dir_ / "standalone.txt", "old", 0644);
  ASSERT_EQ(WriteFiles(dir_, "127.0.0.1:1234"), nullptr);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "standalone.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ClientModeSettings(kID, dir_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ((*back)->address, "127.0.0.1:1234");
  EXPECT_EQ((*back)->pid, getpid());
  RemoveFiles(dir_);
  RemoveFiles(dir_);  // missing files are fine
  EXPECT_FALSE(fs::exists(dir_ / "pid.txt"));
}

TEST_F(StandaloneTest, FindsThePluginDirectory) {
  Write(dir_ / "dist" / "other" / "plugin.json", R"({"id":"other"})");
  Write(dir_ / "dist" / "a" / "b" / "plugin.json", R"({"id":"vantrel-redshift-datasource"})");
  fs::create_directories(dir_ / "pkg");
  // Starting at "pkg" covers both adjustments, up to the parent and then down into "dist", and the
  // search must also pass over the other plugin's file.
  auto found = FindPluginDir(dir_ / "pkg", kID);
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, dir_ / "dist" / "a" / "b");
  auto missing = FindPluginDir(dir_, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "plugin directory not found for plugin ID: nope");
}

}  // namespace
}  // namespace vt::standalone
