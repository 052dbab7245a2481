// The pure pieces of the test server: path cleaning, percent coding, content sniffing, dates,
// framing choices and the chunked-body skipper.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "helper/http/reply.hpp"
#include "helper/http/request.hpp"
#include "helper/http/router.hpp"

namespace {

using namespace std::string_view_literals;
using helper::http::ChunkedSkipper;

// Runs tables of inputs through the server's stateless helpers and compares the exact text or flag
// each gives back. Reply framing is checked on both sides of the body size limit, with the whole
// header block compared byte for byte. The chunked-body skipper is the one piece here that keeps
// state between calls, so a small driver feeds it the same body in several cuts and adds up what
// it consumed.
TEST(CleanPathTest, Table) {
  // Only whole segments "." and ".." are special, so "/.a/..b" stays as it is. Going above the
  // root stops at "/". A trailing slash survives cleaning, but a trailing dot segment does not
  // leave one: "/a/b/../" gives "/a/" while "/a/b/.." gives "/a".
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", "/"},           {"a/b", "/a/b"},        {"/", "/"},
      {"//", "/"},         {"/..", "/"},           {"/../..//a", "/a"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"}, {"/a//", "/a/"},        {"/a/.", "/a"},
      {"/a/./", "/a/"},    {"/.a/..b", "/.a/..b"}, {"/a/b/c/../../d", "/a/d"},
      {"/./", "/"},        {"/a/..", "/"},         {"/a/../", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(helper::http::CleanPath(c.in), c.out);
  }
}

TEST(PercentCodingTest, DecodeAndEncode) {
  std::string decoded;
  EXPECT_TRUE(helper::http::PercentDecode("/a%2Fb%00%e9%41", decoded));
  // The literal is in two parts because "\xe9A" would be read as one hex escape, and it carries
  // `sv` because the decoded zero byte would otherwise end the expected text.
  EXPECT_EQ(decoded,
            "/a/b\0\xe9"
            "A"sv);
  // A percent sign needs two hex digits after it: these have none, one, a wrong one, and one cut
  // off by the end of the text.
  for (const std::string_view bad : {"%", "%4", "%G1", "/a%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(helper::http::PercentDecode(bad, decoded));
  }
  std::string encoded;
  // "%" is itself encoded, as %25, so text that is already encoded would be encoded twice. Bytes
  // from 0x80 up must come out as two digits, %80 and %FF, which needs them treated as unsigned.
  helper::http::AppendEncodedPath("/aZ09-._~$&+,/:;=@ ?#%\"<>\\^`{|}\x7f\x80\xff\0"sv, encoded);
  EXPECT_EQ(encoded, "/aZ09-._~$&+,/:;=@%20%3F%23%25%22%3C%3E%5C%5E%60%7B%7C%7D%7F%80%FF%00");
}

TEST(SniffContentTypeTest, SignatureTable) {
  // Bodies with zero bytes need the `sv` suffix or an explicit length, or they would end at the
  // first zero. Some literals are split so that a hex escape does not swallow the next letter, as
  // in "\x18" before "ftyp". The bmp row shows that a plain text reply starting with "BM" is typed
  // as an image.
  const struct {
    std::string_view body, type;
  } cases[] = {
      {"localhost:3001/ OK\n", "text/plain; charset=utf-8"},
      {"/ OK\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"\n<HeAd ", "text/html; charset=utf-8"},
      {"<a>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // the tag must end with a space or ">"
      {"<htm", "text/plain; charset=utf-8"},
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

TEST(HttpDateTest, ImfFixdate) {
  EXPECT_EQ(helper::http::FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Zero is an ordinary time here, not a mark for "no date".
  EXPECT_EQ(helper::http::FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FrameReplyTest, LengthBoundaryAndHandlerFields) {
  helper::http::Reply reply;
  // The longest body that still gets a Content-Length, 2048 bytes as the expected text shows.
  reply.body = std::string(helper::http::kMaxBufferedBody, 'x');
  // Given out of order on purpose: the expected header has them sorted by name, ahead of Date and
  // Content-Length.
  reply.fields = {{"X-B", "2"}, {"Content-Type", "a/b"}, {"X-A", "1"}};
  std::string out;
  EXPECT_FALSE(helper::http::FrameReply(reply, {.minorVersion = 1, .date = "D"}, out));
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\n"
            "Content-Length: 2048\r\n\r\n" +
                reply.body);

  // One byte over the limit: the length is left out and the call returns true. An HTTP/1.0 client
  // then learns the end of the body only from the connection closing.
  reply.body.push_back('x');
  out.clear();
  EXPECT_TRUE(helper::http::FrameReply(reply, {.minorVersion = 0, .date = "D"}, out));
  EXPECT_EQ(out, "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\nX-A: 1\r\nX-B: 2\r\nDate: D\r\n\r\n" +
                     reply.body);
}

struct SkipResult {
  ChunkedSkipper::Status status;
  // The total over all pieces, not just the last one.
  std::size_t consumed = 0;
};

// Feeds `body` to a fresh skipper in pieces of `piece` bytes until it stops asking for more.
SkipResult Skip(std::string_view body, std::size_t piece) {
  ChunkedSkipper skipper(262144);
  SkipResult result{ChunkedSkipper::Status::kMore};
  // The loop moves on only by what the skipper consumed, so bytes it leaves are offered again. It
  // ends only if each kMore answer consumes at least one byte.
  for (std::size_t at = 0; at < body.size();) {
    std::size_t consumed = 0;
    result.status = skipper.Feed(body.substr(at, piece), consumed);
    result.consumed += consumed;
    at += consumed;
    if (result.status != ChunkedSkipper::Status::kMore) break;
  }
  return result;
}

TEST(ChunkedSkipperTest, Table) {
  using Status = ChunkedSkipper::Status;
  // A malformed body's count includes the byte at fault: "5\r\nhelloX" is 3 for the size line, 5
  // of data and the X, so 9. A finished body's count stops after the last CRLF: 3 + 5 + 2 + 3 + 2
  // = 15, with "next" left for whoever reads on.
  const struct {
    std::string_view body;
    Status status;
    std::size_t consumed;
  } cases[] = {
      {"0\r\n\r\n", Status::kDone, 5},
      {"5\r\nhello\r\n0\r\n\r\nnext", Status::kDone, 15},
      {"A;name=value\r\n0123456789\r\n0 ; x\r\nTrailer: x\r\n\r\n", Status::kDone, 47},
      {"0\r\nA:\r\nb-2:\t x y \x80\r\n\r\n", Status::kDone, 22},
      {"5\r\nhel", Status::kMore, 6},
      {"0\r\nTrailer: x\r\n", Status::kMore, 15},
      {"\r\n", Status::kMalformed, 1},
      {"g\r\n", Status::kMalformed, 1},
      {"5x\r\n", Status::kMalformed, 2},
      {"5\r\nhelloX", Status::kMalformed, 9},
      {"5\rX", Status::kMalformed, 3},
      {"5;\x01\r\n", Status::kMalformed, 3},
      {"00000000000000001\r\n", Status::kMalformed, 17},
      // Every line of the framing ends in CRLF; a bare LF is a fault wherever it stands.
      {"5\nhello\n0\n\n", Status::kMalformed, 2},
      {"5;x\n", Status::kMalformed, 4},
      {"5\r\nhello\n", Status::kMalformed, 9},
      {"0\n\nGET", Status::kMalformed, 2},
      {"0\r\nA: 1\n\r\n", Status::kMalformed, 8},
      {"0\r\n\n", Status::kMalformed, 4},
      {"0\r\n\r\r", Status::kMalformed, 5},
      // A trailer line is a field line.
      {"0\r\n0\r\n\r\nGET /test1 HTTP/1.1\r\n", Status::kMalformed, 5},
      {"0\r\nGET /test1 HTTP/1.1\r\nHost: h\r\n\r\n", Status::kMalformed, 7},
      {"0\r\n: x\r\n\r\n", Status::kMalformed, 4},
      {"0\r\nA : x\r\n\r\n", Status::kMalformed, 5},
      {"0\r\n x: y\r\n\r\n", Status::kMalformed, 4},
      {"0\r\nA: 1\r\n b\r\n\r\n", Status::kMalformed, 10},
      {"0\r\nA: 1\x7f\r\n\r\n", Status::kMalformed, 8},
      {"0\r\nA: 1\rB: 2\r\n\r\n", Status::kMalformed, 9},
      {"40001\r\n", Status::kTooLarge, 262144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    std::string body(c.body);
    // Hex 40001 is 262145, one over the skipper's limit, but the row expects the stop only after
    // 262144 bytes, 7 of them the size line. Without this filler the input would run out first and
    // the status would stay kMore.
    if (c.status == Status::kTooLarge) body += std::string(300000, 'x');
    // The outcome must not depend on how the bytes are cut.
    for (const std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{4}}) {
      SCOPED_TRACE(piece);
      const SkipResult result = Skip(body, piece);
      EXPECT_EQ(result.status, c.status);
      // Catches a skipper that gives the right status but takes bytes belonging to the next
      // request.
      EXPECT_EQ(result.consumed, c.consumed);
    }
  }
}

}  // namespace
