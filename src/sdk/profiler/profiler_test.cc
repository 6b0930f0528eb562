/*
 * Checks how environment variables become a profiler config, then runs a real server on the
 * loopback interface and queries it over HTTP. The config cases use a fake lookup, so the process
 * environment is neither read nor changed.
 */
#include "sdk/profiler/profiler.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>

namespace vt::profiler {
namespace {

Getenv Env(std::map<std::string, std::string> vars) {
  // The map is shared because std::function may be copied, and each copy must return pointers into
  // storage that stays alive. A missing name gives nullptr, which the config code distinguishes
  // from an empty value.
  auto holder = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [holder](const char* name) -> const char* {
    auto it = holder->find(name);
    return it == holder->end() ? nullptr : it->second.c_str();
  };
}

TEST(ProfilerConfig, Switches) {
  struct Case {
    std::map<std::string, std::string> env;
    bool enabled;
    std::string port;
    int block, mutex;
  } cases[] = {
      {{}, false, "6060", 0, 0},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "true"}}, true, "6060", 0, 0},
      {{{"VT_PLUGIN_PROFILING_ENABLED", "TRUE"}}, false, "6060", 0, 0},
      {{{"VT_PLUGINS_PROFILER", "p"}}, true, "6060", 0, 0},
      // The legacy switch naming another plugin wins over the new one.
      {{{"VT_PLUGINS_PROFILER", "other"}, {"VT_PLUGIN_PROFILING_ENABLED", "true"}},
       false,
       "6060",
       0,
       0},
      {{{"VT_PLUGINS_PROFILER_PORT", "7000"}, {"VT_PLUGIN_PROFILING_PORT", "8000"}},
       false,
       "7000",
       0,
       0},
      {{{"VT_PLUGIN_PROFILING_PORT", "8000"},
        {"VT_PLUGIN_PROFILING_BLOCK_RATE", "5"},
        {"VT_PLUGIN_PROFILING_MUTEX_RATE", "x1"}},
       false,
       "8000",
       5,
       0},
  };
  for (const auto& c : cases) {
    // The plugin ID is "p", so the old switch enables profiling just in the case that names "p".
    // "TRUE" does not enable it, as the comparison is exact, and the rate "x1" falls back to 0.
    ProfilerConfig cfg = ProfilerConfigFromEnv("p", Env(c.env));
    EXPECT_EQ(cfg.enabled, c.enabled);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.block_rate, c.block);
    EXPECT_EQ(cfg.mutex_rate, c.mutex);
  }
}

TEST(ProfilingServer, ServesOnLoopbackWithDeltas) {
  ProfilerConfig cfg;
  cfg.enabled = true;
  // Lets the system pick a free port, so the test cannot collide with another process; the client
  // then asks port() for the real number.
  cfg.port = "0";
  auto server = StartProfilingServer(cfg);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  httplib::Client cli("127.0.0.1", (*server)->port());
  auto index = cli.Get("/debug/pprof/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  auto cmd = cli.Get("/debug/pprof/cmdline");
  ASSERT_TRUE(cmd);
  // Depends on the test binary having this name in its command line.
  EXPECT_NE(cmd->body.find("profiler_test"), std::string::npos);
  auto first = cli.Get("/debug/pprof/delta_block");
  auto second = cli.Get("/debug/pprof/delta_block");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->body.find("voluntary_ctxt_switches"), std::string::npos);
  // Blocks for about a second while the profile is taken.
  auto prof = cli.Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(prof);
  EXPECT_EQ(prof->status, 200);
  EXPECT_EQ(cli.Get("/debug/pprof/profile?seconds=x")->status, 400);
  (*server)->Stop();
}

}  // namespace
}  // namespace vt::profiler
