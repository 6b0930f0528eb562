// Content sniffing: the media type of a response body guessed from its
// first bytes, following the standard MIME sniffing algorithm for HTTP
// responses (HTML, XML, PDF, PostScript, byte order marks, common image,
// audio, archive and font signatures, then text versus binary).
//
// Thread-safety: pure function.
#ifndef VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_SNIFF_H_
#define VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_SNIFF_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vt::backend::httpadapter {

// Only this many leading bytes are considered.
inline constexpr size_t kSniffLen = 512;

// Always returns a valid media type; "application/octet-stream" when
// nothing else fits.
std::string DetectContentType(std::string_view data);

}  // namespace vt::backend::httpadapter

#endif  // VT_SDK_BACKEND_RESOURCE_HTTPADAPTER_SNIFF_H_
