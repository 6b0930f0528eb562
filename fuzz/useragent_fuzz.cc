// Feeds arbitrary bytes to the user-agent parser. A text it accepts must
// print back to a text that parses to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "sdk/backend/useragent/useragent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ua = vt::backend::UserAgent::Parse(text);
  if (!ua.ok()) return 0;
  auto again = vt::backend::UserAgent::Parse(ua->String());
  if (!again.ok() || again->VantrelVersion() != ua->VantrelVersion() || again->OS() != ua->OS() ||
      again->Arch() != ua->Arch()) {
    std::fprintf(stderr, "user agent does not round-trip: %s\n", ua->String().c_str());
    std::abort();
  }
  return 0;
}
