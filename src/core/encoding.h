// Byte-to-text encodings used across the code base: lower-case hex,
// percent-decoding of URL parts and standard Base64 (RFC 4648, section 4).
//
// Thread-safety: pure functions.
#ifndef VT_CORE_ENCODING_H_
#define VT_CORE_ENCODING_H_

#include <string>
#include <string_view>

#include "core/error.h"

namespace vt {

// Two lower-case hex digits per byte.
std::string HexEncode(std::string_view bytes);

// Decodes "%XX" escapes (either case), and "+" as a blank when
// `plus_is_space` (form encoding). A "%" not followed by two hex digits is
// kept as it stands.
std::string PercentDecode(std::string_view s, bool plus_is_space);

// Standard Base64; with `pad`, "=" fills the last group to four characters.
std::string Base64Encode(std::string_view bytes, bool pad = true);
// Decodes standard Base64 with or without its padding. Any other character,
// a misplaced "=" or a dangling character fails with "invalid base64 text".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vt

#endif  // VT_CORE_ENCODING_H_
