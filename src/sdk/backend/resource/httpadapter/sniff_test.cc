/*
 * Checks DetectContentType row by row against the media type expected for each body, then checks
 * at the kSniffLen boundary that a byte counts just inside it and not just past it.
 */
#include "sdk/backend/resource/httpadapter/sniff.h"

#include <gtest/gtest.h>

namespace vt::backend::httpadapter {
namespace {

using namespace std::string_literals;

TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The s suffix keeps embedded NUL bytes: the wasm row starts with one, and a plain literal would
  // end there and give an empty string. The "abc" row is split in two because a hex escape takes
  // every hex digit that follows it, so "def" would join \x01.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"[1,2,3]\n", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p x=1>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" must end the tag
      {"<html", "text/plain; charset=utf-8"},  // no terminating byte yet
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1a\n\0\0", "image/png"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"wOF2....", "font/woff2"},
      {"\x00\x61\x73\x6d\x01"s, "application/wasm"},
      {"abc\x01"
       "def",
       "application/octet-stream"},
      {"tab\tand\x1b escape", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  std::string data(kSniffLen, 'a');
  // The control byte is the 513th, one past the limit, so the body still counts as text.
  EXPECT_EQ(DetectContentType(data + "\x01"), "text/plain; charset=utf-8");
  // Index 511 is the last byte considered; the same control byte there makes the body binary.
  data[kSniffLen - 1] = '\x01';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace vt::backend::httpadapter
