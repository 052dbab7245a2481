// The media type of a reply body that names none.
#include "helper/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

TEST(SniffContentTypeTest, SignatureTable) {
  // A box of 260 bytes: its size takes two bytes of the header.
  const std::string box260 = std::string(
                                 "\x00\x00\x01\x04"
                                 "ftypisom\x00\x00\x00\x00mp41"sv) +
                             std::string(240, '\0');
  struct Row {
    std::string_view body, type;
  };
  const std::vector<Row> cases = {
      {"localhost:3001/ OK\n", "text/plain; charset=utf-8"},
      {"/ OK\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"\n<HeAd ", "text/html; charset=utf-8"},
      {"<a>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // the tag must end with a space or ">"
      {"<htm", "text/plain; charset=utf-8"},
      {"<html>"sv.substr(0, 5), "text/plain; charset=utf-8"},  // nothing past the end is read
      {"<!-- x", "text/html; charset=utf-8"},
      {" <?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {" %PDF-", "text/plain; charset=utf-8"},  // exact signatures do not skip whitespace
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00\x41"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x41\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFx", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"BMW.example/ OK\n", "image/bmp"},
      {"GIF89a", "image/gif"},
      {"RIFF1234WEBPVP8 ", "image/webp"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {".snd", "audio/basic"},
      {"FORMabcdAIFF", "audio/aiff"},
      {"ID3x", "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"RIFFabcdAVI ", "video/avi"},
      {"RIFFabcdWAVE", "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp41isom"sv,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00mp41isom"sv,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypisommp42abcd"sv,
       "application/octet-stream"},  // version slot
      {box260, "video/mp4"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP",
                        36),
       "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
      {"text\x01", "application/octet-stream"},
      // The edges of the bytes that make a body binary: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F.
      {"text\x08", "application/octet-stream"},
      {"text\t\n\x0c\r", "text/plain; charset=utf-8"},
      {"text\x0b", "application/octet-stream"},
      {"text\x0e", "application/octet-stream"},
      {"text\x1a", "application/octet-stream"},
      {"text\x1c", "application/octet-stream"},
      {"text\x1f", "application/octet-stream"},
      // Form feed is whitespace before a tag; vertical tab is not.
      {"\x0c<html>", "text/html; charset=utf-8"},
      {"\x0b<html>", "application/octet-stream"},
      {"ab", "text/plain; charset=utf-8"},           // shorter than any box header
      {"text\x1b[0m", "text/plain; charset=utf-8"},  // ESC is allowed in text
      {"caf\xc3\xa9", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(helper::http::SniffContentType(c.body), c.type);
  }
  // Only the first 512 bytes are looked at.
  EXPECT_EQ(helper::http::SniffContentType(std::string(512, 'a') + "\x01"),
            "text/plain; charset=utf-8");
}

}  // namespace
