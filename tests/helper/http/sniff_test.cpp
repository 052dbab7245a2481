// The media type of a reply body that names none.
#include "helper/http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/guarded_bytes.hpp"

namespace {

using namespace std::string_literals;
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
    // The same bytes where readable memory ends: nothing past the body is read.
    const test::GuardedBytes guarded(c.body);
    EXPECT_EQ(helper::http::SniffContentType(guarded.View()), c.type);
  }
  // Only the first 512 bytes are looked at.
  EXPECT_EQ(helper::http::SniffContentType(std::string(512, 'a') + "\x01"),
            "text/plain; charset=utf-8");
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Each signature matches, and misses when its first or its last compared byte is one bit off.
// A byte that makes a body binary follows each pattern, so that a miss is told from a match of
// a text type.
TEST(SniffContentTypeTest, EachSignatureFromItsFirstToItsLastByte) {
  struct Row {
    std::string_view pattern;
    std::size_t first, last;  // the first and the last byte that the signature compares
    std::string_view type;
  };
  const std::vector<Row> cases = {
      {"<!doctype html>", 0, 13, kHtml},
      {"<html>", 0, 4, kHtml},
      {"<head>", 0, 4, kHtml},
      {"<script>", 0, 6, kHtml},
      {"<iframe>", 0, 6, kHtml},
      {"<h1>", 0, 2, kHtml},
      {"<div>", 0, 3, kHtml},
      {"<font>", 0, 4, kHtml},
      {"<table>", 0, 5, kHtml},
      {"<a>", 0, 1, kHtml},
      {"<style>", 0, 5, kHtml},
      {"<title>", 0, 5, kHtml},
      {"<b>", 0, 1, kHtml},
      {"<body>", 0, 4, kHtml},
      {"<br>", 0, 2, kHtml},
      {"<p>", 0, 1, kHtml},
      {"<!-->", 0, 3, kHtml},
      {"<?xml", 0, 4, "text/xml; charset=utf-8"},
      {"%PDF-", 0, 4, "application/pdf"},
      {"%!PS-Adobe-", 0, 10, "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, 0, 1, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, 0, 1, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, 0, 2, kText},
      {"\x00\x00\x01\x00"sv, 0, 3, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, 0, 3, "image/x-icon"},
      {"BM", 0, 1, "image/bmp"},
      {"GIF87a", 0, 5, "image/gif"},
      {"GIF89a", 0, 5, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, 0, 13, "image/webp"},
      {"\x89PNG\r\n\x1a\n", 0, 7, "image/png"},
      {"\xFF\xD8\xFF", 0, 2, "image/jpeg"},
      {".snd", 0, 3, "audio/basic"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       0, 11, "audio/aiff"},
      {"ID3", 0, 2, "audio/mpeg"},
      {"OggS\x00"sv, 0, 4, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, 0, 7, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       0, 11, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, 0, 11, "audio/wave"},
      {"\x1A\x45\xDF\xA3", 0, 3, "video/webm"},
      {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP",
                        36),
       34, 35, "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00"sv, 0, 3, "font/ttf"},
      {"OTTO", 0, 3, "font/otf"},
      {"ttcf", 0, 3, "font/collection"},
      {"wOFF", 0, 3, "font/woff"},
      {"wOF2", 0, 3, "font/woff2"},
      {"\x1F\x8B\x08", 0, 2, "application/x-gzip"},
      {"PK\x03\x04", 0, 3, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, 0, 6, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, 0, 7, "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       0, 3, "application/wasm"},
  };
  for (const Row& row : cases) {
    const std::string body = std::string(row.pattern) + "\x01";
    SCOPED_TRACE(testing::PrintToString(body));
    EXPECT_EQ(helper::http::SniffContentType(body), row.type);
    // The pattern alone, where readable memory ends: its last byte is the last one read.
    const test::GuardedBytes bare(row.pattern);
    EXPECT_EQ(helper::http::SniffContentType(bare.View()), row.type);
    for (const std::size_t at : {row.first, row.last}) {
      std::string miss = body;
      miss[at] = static_cast<char>(miss[at] ^ 1);
      EXPECT_EQ(helper::http::SniffContentType(miss), kBinary) << "byte " << at << " changed";
    }
  }
}

// The signatures of markup skip leading whitespace, each of its five bytes and runs of them;
// the others compare from the first byte.
TEST(SniffContentTypeTest, LeadingWhitespace) {
  struct Row {
    std::string body;
    std::string_view type;
  };
  std::vector<Row> cases;
  for (const char space : {'\t', '\n', '\x0c', '\r', ' '}) {
    cases.push_back({std::string(1, space) + "<html>", kHtml});
    cases.push_back({std::string(1, space) + "<?xml\x01", "text/xml; charset=utf-8"});
  }
  cases.push_back({"\t\n\x0c\r <!-- x", kHtml});
  cases.push_back({"\xa0<html>", kText});  // no-break space is not whitespace here
  cases.push_back({" \xEF\xBB\xBF\x01", kBinary});
  cases.push_back({" \x00\x00\x01\x00"s, kBinary});
  cases.push_back({" RIFF\x00\x00\x00\x00WAVE"s, kBinary});
  // The whitespace counts towards the 512 bytes looked at: the tag and its end fit, or not.
  cases.push_back({std::string(506, ' ') + "<html>", kHtml});
  cases.push_back({std::string(507, ' ') + "<html>", kText});
  for (const Row& row : cases) {
    SCOPED_TRACE(testing::PrintToString(row.body));
    EXPECT_EQ(helper::http::SniffContentType(row.body), row.type);
  }
}

// The MP4 form: a box whose size, big-endian in its first four bytes, is a multiple of 4 and no
// more than the bytes looked at; "ftyp"; and a brand starting "mp4" in the major brand or in a
// compatible brand within the box, the version after the major brand aside.
TEST(SniffContentTypeTest, Mp4Box) {
  constexpr std::string_view kMp4 = "video/mp4";
  struct Row {
    std::string_view name;
    std::string body;
    std::string_view type;
  };
  const std::string compatible = "ftypisom\x00\x00\x00\x00"s;
  const std::vector<Row> cases = {
      {"major brand",
       "\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00\x00"s,
       kMp4},
      {"one byte short of its box",
       "\x00\x00\x00\x10"
       "ftypmp42\x00\x00\x00"s,
       kBinary},
      {"size not a multiple of 4",
       "\x00\x00\x00\x11"
       "ftypmp42\x00\x00\x00\x00\x00"s,
       kBinary},
      {"ftyp one bit off at its start",
       "\x00\x00\x00\x10"
       "gtypmp42\x00\x00\x00\x00"s,
       kBinary},
      {"ftyp one bit off at its end",
       "\x00\x00\x00\x10"
       "ftyqmp42\x00\x00\x00\x00"s,
       kBinary},
      {"brand one bit off at its start",
       "\x00\x00\x00\x10"
       "ftyplp42\x00\x00\x00\x00"s,
       kBinary},
      {"brand one bit off at its end",
       "\x00\x00\x00\x10"
       "ftypmp52\x00\x00\x00\x00"s,
       kBinary},
      {"compatible brand in the last slot of the box",
       "\x00\x00\x00\x18"s + compatible + "abcdmp41", kMp4},
      {"compatible brand just after the box", "\x00\x00\x00\x14"s + compatible + "abcdmp41",
       kBinary},
      {"box larger than the bytes looked at",
       "\x00\x00\x02\x04"
       "ftypmp42"s +
           std::string(600, '\0'),
       kBinary},
      {"box of 508 bytes in a longer body, brand in its last slot",
       "\x00\x00\x01\xfc"
       "ftypisom"s +
           std::string(492, '\0') + "mp41" + std::string(100, 'x'),
       kMp4},
      // The table before the box: a box of 512 bytes opens with an icon's signature.
      {"box of 512 bytes",
       "\x00\x00\x02\x00"
       "ftypmp42"s +
           std::string(500, '\0'),
       "image/x-icon"},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(helper::http::SniffContentType(row.body), row.type);
  }
}

}  // namespace
