/*
 * Guesses a content type from the first bytes of a body. DetectContentType runs its checks in a
 * fixed order and returns at the first hit: HTML and XML markup after leading blanks, then the
 * signature table, then two font formats, and last a scan for control bytes that separates binary
 * data from text. The order matters, because the final scan accepts whatever has no such byte and
 * some signatures cover data that it would call binary. There is no failure result: empty data
 * ends up as plain text.
 */
#include "sdk/backend/resource/httpadapter/sniff.h"

#include <array>

namespace vt::backend::httpadapter {
namespace {

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == 0x0c || c == '\r' || c == ' ';
}

// A byte that may not appear in text: the control characters other than
// tab, line feed, form feed, carriage return and escape.
bool IsBinaryByte(unsigned char c) {
  // The unsigned parameter matters: as a signed char, a byte of 0x80 or above would be negative
  // and pass the first test. Such bytes count as text, so UTF-8 is not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Markup that starts an HTML document: the tag name is matched without
// regard to letter case and must end with a blank or ">".
constexpr std::array<std::string_view, 17> kHTMLTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool MatchesHTML(std::string_view data) {
  for (std::string_view tag : kHTMLTags) {
    // One byte beyond the tag is needed for the end check, so data that stops right after "<HTML"
    // does not match.
    if (data.size() <= tag.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tag.size() && same; ++i) same = UpperAscii(data[i]) == tag[i];
    if (!same) continue;
    // The end check tells tags with a common start apart: "<body>" agrees with "<B" but goes on
    // with "o", so the loop continues until "<BODY" matches with ">".
    char end = data[tag.size()];
    if (end == ' ' || end == '>') return true;
  }
  return false;
}

// A signature: `mask` is ANDed to the data before comparing with `pattern`
// (an empty mask means an exact comparison).
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The sv suffix is needed because a plain literal converted to a string_view would stop at its
// first zero byte. A mask must be as long as its pattern, and where a mask byte is zero the
// pattern byte must be zero as well, or the entry could not match.
constexpr std::array<Signature, 20> kSignatures = {{
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF"sv, ""sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE"sv, ""sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF"sv, ""sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
}};

bool Matches(std::string_view data, const Signature& sig) {
  if (data.size() < sig.pattern.size()) return false;
  for (size_t i = 0; i < sig.pattern.size(); ++i) {
    // In the RIFF entries the zero mask bytes blank out positions 4 to 7, so whatever the data
    // holds there compares equal to the pattern's zeros.
    char b = sig.mask.empty() ? data[i] : static_cast<char>(data[i] & sig.mask[i]);
    if (b != sig.pattern[i]) return false;
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  // Bounds the work for large bodies; a control byte after this prefix does not change the result.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);

  size_t first = 0;
  while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
  // Only the markup checks skip leading blanks; signatures are compared from the first byte of
  // `data`. If everything is blank, this is an empty view and neither check matches.
  std::string_view markup = data.substr(first);
  if (MatchesHTML(markup)) return "text/html; charset=utf-8";
  if (markup.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  // Must run before the control-byte scan: UTF-16 text, for example, usually contains zero bytes
  // and would be reported as binary without its byte order mark being seen.
  for (const Signature& sig : kSignatures) {
    if (Matches(data, sig)) return std::string(sig.type);
  }
  if (data.size() >= 4 && (data.substr(0, 4) == "wOFF" || data.substr(0, 4) == "wOF2")) {
    // The condition leaves just two spellings, so the fourth byte is enough to tell them apart.
    return data[3] == 'F' ? "font/woff" : "font/woff2";
  }

  for (char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vt::backend::httpadapter
