// The reason phrases of HTTP status codes (RFC 9110 and the registered
// extensions), as HTTP libraries print them.
//
// Thread-safety: a pure function.
#ifndef VT_CORE_HTTP_STATUS_H_
#define VT_CORE_HTTP_STATUS_H_

#include <string_view>

namespace vt {

// The reason phrase of `code`, e.g. "Not Found" for 404; empty for a code
// without one.
std::string_view HTTPStatusText(int code);

}  // namespace vt

#endif  // VT_CORE_HTTP_STATUS_H_
