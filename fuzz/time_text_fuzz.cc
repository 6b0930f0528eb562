// Feeds arbitrary bytes to the RFC 3339 reader and to the duration and
// interval formatters. A time the reader accepts must format to a text
// that reads back to the same instant; any duration must format.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/time.h"
#include "sqlsource/sqlutil/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = vt::ParseRFC3339(text); t.ok()) {
    std::string formatted = vt::FormatRFC3339Nano(*t);
    auto back = vt::ParseRFC3339(formatted);
    if (!back.ok() || back->unix_nanos != t->unix_nanos) {
      std::fprintf(stderr, "RFC 3339 round trip: %.*s -> %s\n", static_cast<int>(size), text.data(),
                   formatted.c_str());
      std::abort();
    }
    (void)vt::FormatRFC3339(*t);
    (void)vt::FormatLogTimestamp(*t);
  }
  if (size >= 8) {
    int64_t ns;
    std::memcpy(&ns, data, 8);
    (void)vt::FormatDuration(std::chrono::nanoseconds(ns));
    (void)vt::sqlutil::FormatInterval(std::chrono::nanoseconds(ns));
    (void)vt::FormatRFC3339Nano(vt::Time::FromUnixNanos(ns));
  }
  return 0;
}
