// Time texts beside RFC 3339 (core/time.h): the human-readable form of an
// instant shown to users, and the two date layouts of AWS and HTTP headers.
//
// Thread-safety: pure functions.
#ifndef VT_CORE_TIME_TEXT_H_
#define VT_CORE_TIME_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace vt {

// "2006-01-02 15:04:05.999999999 -0700 -0700" in the instant's own offset:
// fractional digits only as far as needed, and "UTC" in place of the second
// offset at offset 0 (zones travel as bare offsets; only UTC has a name).
std::string FormatTimeText(const Time& t);

// The layouts of ParseHeaderDate.
enum class HeaderDateLayout {
  kAmz,   // X-Amz-Date, ISO 8601 basic: "20261215T124502Z"; years from 1970
  kHTTP,  // HTTP Date, IMF-fixdate: "Tue, 15 Dec 2026 12:45:02 GMT"
};

// Unix seconds of a header date in `layout` (UTC), or nullopt when the text
// is not of that layout or names no valid time of day and date. The
// weekday of an HTTP date is not checked.
std::optional<int64_t> ParseHeaderDate(std::string_view text, HeaderDateLayout layout);

}  // namespace vt

#endif  // VT_CORE_TIME_TEXT_H_
