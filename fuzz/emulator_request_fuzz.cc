// Fuzzes what the emulator reads from clients before any operation runs:
// the SigV4 Authorization header, dates, paths and queries (through
// Verify), and the admin endpoint's fault rules and the config parser.
//
// Input layout: four fields separated by '\n': Authorization, X-Amz-Date,
// request target (path?query), body. The body also goes to the JSON parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "aws/sigv4/sigv4.h"
#include "tools/emulator/config.h"
#include "tools/emulator/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view fields[4];
  for (int i = 0; i < 3; ++i) {
    size_t nl = in.find('\n');
    fields[i] = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  fields[3] = in;

  vt::aws::HttpRequest req;
  req.method = "POST";
  std::string_view target = fields[2];
  size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  req.query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  req.headers = {{"Host", "127.0.0.1:1"},
                 {"Authorization", std::string(fields[0])},
                 {"X-Amz-Date", std::string(fields[1])},
                 {"X-Amz-Security-Token", "tok"}};
  req.body = std::string(fields[3]);
  vt::aws::KeyLookup lookup = [](std::string_view key) -> std::optional<vt::aws::KeyRecord> {
    if (key == "AKIDEXAMPLE") return vt::aws::KeyRecord{"secret", "", 0};
    if (key == "ASIATEMP") return vt::aws::KeyRecord{"secret", "tok", 1};
    return std::nullopt;
  };
  (void)vt::aws::Verify(req, lookup, {1440938160, 900});
  (void)vt::aws::CanonicalUri(req.path);
  (void)vt::aws::CanonicalQuery(req.query);

  vt::emulator::FaultInjector faults;
  if (!faults.SetRules(fields[3])) {
    int64_t latency = 0;
    (void)faults.Take("ExecuteStatement", &latency);
    (void)faults.StatementFailure(fields[3]);
    (void)faults.RulesJson();
  }
  (void)vt::emulator::ParseConfig(fields[3]);
  return 0;
}
