// The local Data API emulator as the emulator tests start it: through
// scripts/emulator.sh, in a state folder of the test's, with PostgreSQL
// behind it; its endpoint and keys are read back from the script's "env".
//
// Needs the compile definitions VT_SOURCE_DIR (the checkout) and
// VT_EMULATOR_BIN (the emulator's executable).
//
// Thread-safety: none; used from a test environment's SetUp and TearDown.
#ifndef VT_TESTS_SUPPORT_SCRIPT_EMULATOR_H_
#define VT_TESTS_SUPPORT_SCRIPT_EMULATOR_H_

#include <cstdio>
#include <string>

namespace vt::testsupport {

// What a shell command prints on its standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// The value of an "export NAME=value" line of `text`; empty when absent.
inline std::string EnvLine(const std::string& text, const std::string& name) {
  std::string key = "export " + name + "=";
  size_t p = text.find(key);
  if (p == std::string::npos) return "";
  size_t e = text.find('\n', p);
  return text.substr(p + key.size(), e - p - key.size());
}

struct ScriptEmulator {
  std::string state;  // the state folder
  std::string endpoint, access_key, secret_key;
  std::string env;  // what "env" printed, for failure messages

  // Starts PostgreSQL and the emulator with `demo_rows` demonstration rows
  // in `state_dir`; `endpoint` stays empty when they did not start.
  void Start(const std::string& state_dir, int demo_rows) {
    state = state_dir;
    script_ = std::string("cd ") + VT_SOURCE_DIR + " && VT_STATE_DIR=" + state +
              " VT_DEMO_ROWS=" + std::to_string(demo_rows) + " VT_EMULATOR_BIN=" + VT_EMULATOR_BIN +
              " bash scripts/emulator.sh ";
    Shell(script_ + "start >/dev/null 2>&1");
    env = Shell(script_ + "env 2>&1");
    endpoint = EnvLine(env, "VT_EMULATOR_ENDPOINT");
    access_key = EnvLine(env, "AWS_ACCESS_KEY_ID");
    secret_key = EnvLine(env, "AWS_SECRET_ACCESS_KEY");
  }
  void Stop() { Shell(script_ + "stop >/dev/null 2>&1"); }

 private:
  std::string script_;
};

}  // namespace vt::testsupport

#endif  // VT_TESTS_SUPPORT_SCRIPT_EMULATOR_H_
