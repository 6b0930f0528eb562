// Percent-decoding shared by the query parser and the router.
//
// Thread-safety: pure functions.
#ifndef VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ESCAPE_H_
#define VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ESCAPE_H_

#include <string>
#include <string_view>

namespace vt::backend::httpadapter {

// Decodes "%XX" escapes (and "+" as a blank when `plus_is_space`). A "%"
// not followed by two hex digits is kept literally.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace vt::backend::httpadapter

#endif  // VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_ESCAPE_H_
